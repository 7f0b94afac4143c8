# A chart written to PNG with the Agg backend: lines, bars, text, a legend
# and a subplot grid, as a report generator draws it.
import matplotlib

matplotlib.use('Agg')
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

x = np.linspace(0, 2 * np.pi, 100)
fig, axes = plt.subplots(1, 2, figsize=(6, 3), dpi=80)
axes[0].plot(x, np.sin(x), label='sin')
axes[0].plot(x, np.cos(x), '--', label='cos')
axes[0].set_title('Waves')
axes[0].legend(loc='upper right')
axes[0].grid(True)
axes[1].bar(['a', 'b', 'c'], [3, 7, 5], color=['tab:blue', 'tab:orange', 'tab:green'])
axes[1].set_title('Counts $\\alpha^2$')
axes[1].annotate('max', xy=(1, 7), xytext=(1.5, 6), arrowprops={'arrowstyle': '->'})
fig.tight_layout()
fig.savefig('chart.png', metadata={'Software': None})
print('backend', matplotlib.get_backend())
print('font', matplotlib.font_manager.findfont('DejaVu Sans').rsplit('/', 1)[-1])
print('rc lines.linewidth', matplotlib.rcParams['lines.linewidth'])
print('styles', 'ggplot' in plt.style.available)
with plt.style.context('ggplot'):
    fig2 = plt.figure(figsize=(2, 2), dpi=50)
    plt.scatter([1, 2, 3], [3, 1, 2])
    fig2.savefig('scatter.png', metadata={'Software': None})
print('figures', len(plt.get_fignums()))
