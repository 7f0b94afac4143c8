# The Python 3 example of `make demo`: the example of examples/hello in
# Python 3, frozen for the 3.12 interpreter. It greets whoever its
# arguments name and prints a result computed with the standard library,
# one part of it an extension module (math), another a pure-Python package
# (json).
import json
import math
import sys
import textwrap


def main(args):
    names = args or ['world']
    for name in names:
        print('Hello, %s!' % name)
    result = {'arguments': args, 'frozen': bool(getattr(sys, 'frozen', False)),
              'python': '%d.%d' % sys.version_info[:2], 'sqrt(2)': round(math.sqrt(2), 6)}
    print(textwrap.fill(json.dumps(result, sort_keys=True), 60))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
