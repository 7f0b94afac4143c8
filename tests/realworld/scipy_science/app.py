# Curve fitting, integration, a sparse solve, interpolation and a
# statistical test: the scipy subpackages a lab script uses.
import numpy as np
from scipy import integrate, interpolate, optimize, sparse, stats
from scipy.sparse.linalg import spsolve
from scipy.signal import butter, filtfilt
from scipy.spatial import KDTree


def model(t, a, k):
    return a * np.exp(-k * t)


t = np.linspace(0, 4, 40)
rng = np.random.default_rng(1)
data = model(t, 2.5, 1.3) + rng.normal(0, 0.01, t.size)
params, _ = optimize.curve_fit(model, t, data, p0=(1, 1))
print('fit a=%.3f k=%.3f' % tuple(params))

value, err = integrate.quad(lambda v: np.exp(-v * v), -np.inf, np.inf)
print('gauss integral %.6f' % value)
sol = integrate.solve_ivp(lambda _t, y: -0.5 * y, (0, 2), [4.0], rtol=1e-8)
print('ode y(2)=%.5f' % sol.y[0, -1])

n = 6
lap = sparse.diags([-1, 2, -1], [-1, 0, 1], shape=(n, n), format='csr')
print('sparse solve', np.round(spsolve(lap, np.ones(n)), 3))

f = interpolate.CubicSpline([0, 1, 2, 3], [0, 1, 8, 27])
print('spline(1.5)=%.4f' % f(1.5))

root = optimize.brentq(lambda v: v ** 3 - 2 * v - 5, 2, 3)
print('root %.6f' % root)

a = rng.normal(0, 1, 200)
b = rng.normal(0.3, 1, 200)
res = stats.ttest_ind(a, b)
print('t-test p<0.05', bool(res.pvalue < 0.05))
print('norm.ppf(0.975)=%.4f' % stats.norm.ppf(0.975))

bb, aa = butter(3, 0.2)
smooth = filtfilt(bb, aa, np.sin(np.linspace(0, 6, 100)) + rng.normal(0, 0.1, 100))
print('filtered max %.2f' % smooth.max())
tree = KDTree(np.array([[0, 0], [1, 1], [2, 2], [5, 5]]))
print('nearest', tree.query([1.2, 1.1])[1])
