# Runs one module of the interpreter's regression-test package the way
# regrtest runs it in a worker process (`python -m test.regrtest -j N`):
# `runner.py test_NAME [CASE_ID ...]` hands regrtest the worker arguments
# of a default run (not verbose, no optional resources), so regrtest
# imports the module, calls its test_main() when it has one, in a temporary
# working directory below $TMPDIR, and prints the result as the last line
# of standard output: JSON [code, seconds], with regrtest's codes (1
# passed, 0 failed, -1 environment changed, -2 skipped, -3 resource denied,
# -6 ran no test).
# The CASE_IDs (a case, `test.test_os.FileTests.test_access`, or a class,
# `test.test_os.FileTests`) are left out of the suites the module gives
# run_unittest().
#
# One addition, which changes no result: when a module's tests fail, each
# failing case and the last line of its traceback go to standard error as
# "runner: failure: ID: LINE" (errors first), so that a difference between
# two runs can be told in a line.
import json
import re
import sys

from test import regrtest
from test import support


def note_failures(run):
    def wrapped(self, test):
        result = run(self, test)
        for case, text in result.errors + result.failures:
            lines = [l for l in text.splitlines() if l.strip()]
            sys.__stderr__.write('runner: failure: %s: %s\n' % (
                case.id() if hasattr(case, 'id') else case, lines[-1] if lines else ''))
        sys.__stderr__.flush()
        return result
    return wrapped


def main(args):
    if not args or not re.match(r'^test_\w+$', args[0]) or \
            not all(re.match(r'^\w+(\.\w+)+$', a) for a in args[1:]):
        # A test that starts sys.executable as an interpreter ends here.
        sys.stderr.write('runner: usage: runner TEST_MODULE [CASE_ID ...] '
                         '(not an interpreter: %r)\n' % (args,))
        return 2
    support.BasicTestRunner.run = note_failures(support.BasicTestRunner.run)
    left_out = tuple(args[1:])
    if left_out:
        # run_unittest() keeps the cases support.match_test accepts; an ID
        # names a case or a class of cases.
        match = support.match_test
        support.match_test = lambda case: match(case) and not any(
            case.id() == i or case.id().startswith(i + '.') for i in left_out)
    worker = [[args[0], 0, False],
              {'huntrleaks': False, 'use_resources': [], 'failfast': False,
               'match_tests': None, 'pgo': False}]
    sys.argv[1:] = ['--slaveargs', json.dumps(worker)]
    regrtest.main_in_temp_cwd()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
