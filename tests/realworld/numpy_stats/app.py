# Summary statistics and a least-squares fit of generated measurements,
# saved as .npy and read back: numpy's arrays, random, linalg and fft.
import numpy as np

rng = np.random.default_rng(42)
x = np.linspace(0.0, 10.0, 50)
y = 3.0 * x + 2.0 + rng.normal(0.0, 0.5, x.size)

A = np.vstack([x, np.ones_like(x)]).T
(slope, intercept), *_ = np.linalg.lstsq(A, y, rcond=None)
print('fit: slope=%.4f intercept=%.4f' % (slope, intercept))
print('mean=%.4f std=%.4f median=%.4f' % (y.mean(), y.std(), np.median(y)))
print('percentiles', np.round(np.percentile(y, [10, 50, 90]), 3))

m = rng.integers(0, 10, (4, 4)).astype(float) + np.eye(4) * 10
print('det=%.3f' % np.linalg.det(m))
print('eig', np.round(np.sort(np.linalg.eigvals(m).real), 3))
print('inv ok', np.allclose(m @ np.linalg.inv(m), np.eye(4)))

signal = np.sin(2 * np.pi * 5 * np.arange(64) / 64)
spectrum = np.abs(np.fft.rfft(signal))
print('peak bin', int(spectrum.argmax()))

table = np.zeros(3, dtype=[('name', 'U8'), ('value', 'f8')])
table['name'] = ['alpha', 'beta', 'gamma']
table['value'] = [1.5, 2.5, 3.5]
np.save('table.npy', table)
back = np.load('table.npy')
print(back['name'].tolist(), back['value'].sum())
np.savetxt('fit.csv', np.column_stack([x[:5], y[:5]]), fmt='%.3f', delimiter=',')
print(np.__version__.split('.')[0], np.get_printoptions()['precision'])
