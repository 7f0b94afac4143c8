# Progress bars as a batch job shows them with tqdm, drawn on standard
# output at every step (no timing in the bar's format), nested bars, a
# manual bar and tqdm.write between updates.
import sys

from tqdm import tqdm, trange

FMT = '{desc}: {percentage:3.0f}%|{bar:20}| {n_fmt}/{total_fmt}'
total = 0
for i in tqdm(range(5), desc='load', file=sys.stdout, bar_format=FMT, mininterval=0,
              miniters=1, ascii=True):
    total += i
print()
for outer in trange(2, desc='outer', file=sys.stdout, bar_format=FMT, mininterval=0,
                    ascii=True, position=0):
    for inner in tqdm(range(3), desc='inner', file=sys.stdout, bar_format=FMT, mininterval=0,
                      ascii=True, leave=False, position=1):
        pass
print()
with tqdm(total=100, desc='bytes', file=sys.stdout, bar_format=FMT, mininterval=0,
          ascii=True) as bar:
    for step in (10, 30, 60):
        bar.update(step)
        tqdm.write('wrote %d' % step, file=sys.stdout)
print()
print('total', total, tqdm.format_sizeof(123456789, 'B', 1024))
print(tqdm.format_interval(3725))
