# Runs one module of the interpreter's regression-test package the way
# regrtest runs it in a worker process, under Python 2.7 and every 3.x from
# 3.6 alike: `runner.py MODULE [CASE_ID ...]`.
#
# MODULE is a name regrtest lists: test_NAME, or on 3.x a module of a
# package regrtest splits, test.test_NAME.test_OTHER. The runner hands
# regrtest the worker arguments of a default run (not verbose, no optional
# resources), so regrtest imports the module, runs its tests in a temporary
# working directory below $TMPDIR, and prints the result as the last line
# of standard output:
# - 2.7 (test.regrtest, --slaveargs) and 3.6: JSON [code, seconds], with
#   regrtest's codes (1 passed, 0 failed, -1 environment changed, -2
#   skipped, -3 resource denied, -6 ran no test);
# - 3.7 and 3.8 (test.libregrtest, --worker-args): JSON [module, code,
#   seconds, XML], the same codes;
# - 3.9 and 3.10 (the same): the JSON object of a TestResult, its class
#   under "__test_result__": Passed, Failed, EnvChanged, Skipped, ...;
# - 3.11 and later (test.libregrtest.worker): the JSON object of
#   libregrtest's TestResult, whose "state" is PASSED, FAILED,
#   ENV_CHANGED, SKIPPED, RESOURCE_DENIED, DID_NOT_RUN, UNCAUGHT_EXC, ...
# The CASE_IDs (a case, `test.test_os.FileTests.test_access`, or a class,
# `test.test_os.FileTests`) are left out of the module's suites.
#
# Each version's regrtest has modules of its own: the runner imports them
# by literal names in calls, which the build tool collects where they
# exist and passes over, without a word, where they do not.
#
# One addition, which changes no result: when a module's tests fail, each
# failing case and the last line of its traceback go to standard error as
# "runner: failure: ID: LINE" (errors first), so that a difference between
# two runs can be told in a line.
#
# Frozen, the runner is its program's sys.executable: a test that starts
# sys.executable as an interpreter (-c, -m, a script) starts the runner,
# which refuses any argument that is not a module name and case ids.
import importlib
import json
import re
import sys

MODULE = re.compile(r'^(test_\w+|test\.test_\w+\.test_\w+)$')
CASE_ID = re.compile(r'^\w+(\.\w+)+$')


def note_failures(run):
    def wrapped(self, test):
        result = run(self, test)
        for case, text in result.errors + result.failures:
            lines = [line for line in text.splitlines() if line.strip()]
            sys.__stderr__.write('runner: failure: %s: %s\n' % (
                case.id() if hasattr(case, 'id') else case, lines[-1] if lines else ''))
        sys.__stderr__.flush()
        return result
    return wrapped


def left_out_of_support(left_out):
    """Keeps the cases test.support.match_test accepts less those of
    `left_out` (an ID names a case or a class of cases): run_unittest()
    asks it of each case (2.7 to 3.10)."""
    from test import support
    match = support.match_test
    support.match_test = lambda case: match(case) and not any(
        case.id() == i or case.id().startswith(i + '.') for i in left_out)


def run2(module, left_out):
    """regrtest of Python 2.7."""
    from test import regrtest
    from test import support
    support.BasicTestRunner.run = note_failures(support.BasicTestRunner.run)
    if left_out:
        left_out_of_support(left_out)
    worker = [[module, 0, False],
              {'huntrleaks': False, 'use_resources': [], 'failfast': False,
               'match_tests': None, 'pgo': False}]
    sys.argv[1:] = ['--slaveargs', json.dumps(worker)]
    regrtest.main_in_temp_cwd()


def run36(module, left_out):
    """libregrtest of Python 3.6 to 3.10: its worker (--worker-args) is
    handed the options of a default run, as its parent parsed them."""
    cmdline = importlib.import_module('test.libregrtest.cmdline')
    main = importlib.import_module('test.libregrtest.main').main
    testresult = importlib.import_module('test.support.testresult')
    runner = testresult.QuietRegressionTestRunner
    runner.run = note_failures(runner.run)
    if left_out:
        left_out_of_support(left_out)
    options = vars(cmdline._parse_args([]))
    sys.argv[1:] = ['--worker-args', json.dumps([options, module])]
    main()


def run3(module, left_out):
    """libregrtest of Python 3.11 and later."""
    dataclasses = importlib.import_module('dataclasses')
    regrtest_filter = importlib.import_module('test.libregrtest.filter')
    runtests = importlib.import_module('test.libregrtest.runtests')
    testresult = importlib.import_module('test.libregrtest.testresult')
    worker = importlib.import_module('test.libregrtest.worker')
    single = importlib.import_module('test.libregrtest.single')
    runner = testresult.QuietRegressionTestRunner
    runner.run = note_failures(runner.run)
    if left_out:
        # The worker keeps the cases its filter accepts (match_tests:
        # (pattern, keep) pairs); an ID names a case or a class of cases.
        match = regrtest_filter.match_test
        regrtest_filter.match_test = lambda case: match(case) and not any(
            case.id() == i or case.id().startswith(i + '.') for i in left_out)
        single.match_test = regrtest_filter.match_test
    values = dict(
        tests=(module,), fail_fast=False, fail_env_changed=False, match_tests=None,
        match_tests_dict=None, rerun=False, forever=False, pgo=False, pgo_extended=False,
        output_on_failure=False, timeout=None, verbose=0, quiet=False, hunt_refleak=None,
        test_dir=None, use_junit=False, memory_limit=None, gc_threshold=None,
        use_resources=(), python_cmd=None, randomize=False, random_seed=0, coverage=False,
        json_file=runtests.JsonFile(None, runtests.JsonFileType.STDOUT))
    fields = [f.name for f in dataclasses.fields(runtests.WorkerRunTests)]
    unknown = [name for name in fields if name not in values]
    if unknown:
        raise SystemExit('runner: this regrtest has worker fields unknown here: %s'
                         % ' '.join(unknown))
    worker_runs = runtests.WorkerRunTests(**dict((name, values[name]) for name in fields))
    sys.argv[1:] = [worker_runs.as_json()]
    worker.main()


def main(args):
    if not args or not MODULE.match(args[0]) or not all(CASE_ID.match(a) for a in args[1:]):
        # A test that starts sys.executable as an interpreter ends here.
        sys.stderr.write('runner: usage: runner TEST_MODULE [CASE_ID ...] '
                         '(not an interpreter: %r)\n' % (args,))
        return 2
    if sys.version_info[0] == 2:
        run2(args[0], tuple(args[1:]))
    elif sys.version_info < (3, 11):
        run36(args[0], tuple(args[1:]))
    else:
        run3(args[0], tuple(args[1:]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
