# Tests of the conformance harness (tests/conformance/run.py) in-process:
# how it reads a run's output into a result and a reason (the result lines
# of 2.7's regrtest and of each 3.x's), how it reads the exclusions file
# (and that the shipped ones, 2.7's and 3.12's, name real modules), the
# runner under an interpreter of each kind of regrtest worker (a passing
# module, a failing one, cases left out; what a test starting
# sys.executable as an interpreter gives it), and how it runs a
# command (a fresh directory as working directory and TMPDIR, removed
# afterwards; a command past its timeout killed with its children).
# `zotpack_conformance_test.py GROUP` runs one group.
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import zotkit
from zotkit import PREFIX, PYTHON, PYTHON3

sys.path.insert(0, os.path.join(zotkit.SOURCE_DIR, 'tests', 'conformance'))
import run  # noqa: E402

# The interpreters the harness drives; the 3.x one when the build has it.
INSTALLED3 = sorted(zotkit.PYTHON3_EXES, key=lambda exe: tuple(
    int(n) for n in re.search(r'(\d+)\.(\d+)$', exe).groups()))
# The interpreters the runner is tried under, one of each kind of regrtest
# worker it drives: 2.7's, 3.6-3.10's (the oldest 3.x), 3.11 and later's
# (the newest).
PYTHONS = [PYTHON] + INSTALLED3[:1] + INSTALLED3[1:][-1:]

# A test package standing in for the interpreter's: its own failing module
# first on the path, the interpreter's package (regrtest, support) after.
FAKE_PACKAGE = '''import os, sys
__path__.append(os.path.join(os.path.dirname(os.__file__), 'test'))
'''
FAILING_MODULE = '''import sys
import unittest

class T(unittest.TestCase):
    def test_good(self):
        pass

    def test_bad(self):
        self.assertEqual(1, 2)

    def test_broken(self):
        {}['key']

if sys.version_info[0] == 2:  # 2.7's regrtest runs test_main(), 3.x's refuses it
    def test_main():
        from test import support
        support.run_unittest(T)
'''


class ConformanceHarnessTests(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='zotpack-conformance-test-')

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_outcome_of_a_run(self):
        failure = ('runner: failure: test.test_x.T.test_a: AssertionError: 1 != 2\n'
                   'test test_x failed -- multiple errors occurred; run in verbose mode\n')
        cases = [
            # (status, stdout, stderr), (result, detail)
            ((None, '', ''), ('timed out', 'no result within 7 s')),
            ((-11, '', 'x\nlast words\n\n'), ('crashed', 'ended by SIGSEGV: last words')),
            ((-9, '', ''), ('crashed', 'ended by SIGKILL')),
            ((0, '\n[1, 0.25]\n', ''), ('passed', '')),
            ((0, '\n[0, 0.5]\n', failure),
             ('failed', 'test.test_x.T.test_a: AssertionError: 1 != 2')),
            ((0, '\n[0, 0.5]\n', failure + failure.replace('test_a', 'test_b') * 2),
             ('failed', 'test.test_x.T.test_a: AssertionError: 1 != 2 (and 2 more)')),
            ((0, '\n[0, 0.5]\n', 'test test_x crashed -- <type \'exceptions.ImportError\'>: '
                                 'No module named y\n'),
             ('failed', "<type 'exceptions.ImportError'>: No module named y")),
            ((0, 'test_x skipped -- No module named _curses\n\n[-2, 0.0]\n', ''),
             ('skipped', 'No module named _curses')),
            ((0, 'test_x skipped -- Use of the `gui\' resource not enabled\n\n[-3, 0.0]\n', ''),
             ('resource denied', "Use of the `gui' resource not enabled")),
            ((0, '\n[-1, 1.0]\n', 'Warning -- os.environ was modified by test_x\n'),
             ('env changed', 'Warning -- os.environ was modified by test_x')),
            ((0, '\n[-6, 0.0]\n', ''), ('no tests', '')),
            ((1, '', 'Traceback (most recent call last):\nImportError: No module named regrtest\n'),
             ('error', 'status 1 without a result: ImportError: No module named regrtest')),
            ((0, 'some output\n', ''), ('error', 'status 0 without a result')),
            ((0, '\n[1, 0.2]\ntrailing\n', ''), ('error', 'status 0 without a result')),
            # 3.x: libregrtest's TestResult object.
            ((0, '\n{"test_name": "test_x", "state": "PASSED", "duration": 0.1}', ''),
             ('passed', '')),
            ((0, '\n{"test_name": "test_x", "state": "FAILED"}', failure),
             ('failed', 'test.test_x.T.test_a: AssertionError: 1 != 2')),
            ((0, '\n{"test_name": "test_x", "state": "UNCAUGHT_EXC"}',
              'test test_x crashed -- Traceback (most recent call last):\n'),
             ('failed', 'Traceback (most recent call last):')),
            ((0, '\n{"state": "ENV_CHANGED"}', 'Warning -- a thread was left by test_x\n'),
             ('env changed', 'Warning -- a thread was left by test_x')),
            ((0, 'test_x skipped -- no curses\n\n{"state": "SKIPPED"}', ''),
             ('skipped', 'no curses')),
            ((0, '\n{"state": "RESOURCE_DENIED"}', ''), ('resource denied', '')),
            ((0, '\n{"state": "DID_NOT_RUN"}', ''), ('no tests', '')),
            ((0, '\n{"state": "REFLEAK"}', ''), ('failed', '')),
            ((0, '\n{"state": "WORKER_BUG"}', ''), ('child error', '')),
            ((0, '\n{"state": "NEW_STATE"}', ''), ('result NEW_STATE', '')),
            # 3.6: [code, seconds, XML]; 3.7 and 3.8: [module, code,
            # seconds, XML].
            ((0, '\n[1, 0.2, null]\n', ''), ('passed', '')),
            ((0, '\n["test_x", 0, 0.5, null]\n', failure),
             ('failed', 'test.test_x.T.test_a: AssertionError: 1 != 2')),
            ((0, '\n["test_x", -7, 0.5, null]\n', ''), ('timed out', '')),
            # 3.9 and 3.10: the TestResult's class.
            ((0, '\n{"name": "test_x", "__test_result__": "Passed"}', ''), ('passed', '')),
            ((0, '\n{"name": "test_x", "__test_result__": "UncaughtException"}', failure),
             ('failed', 'test.test_x.T.test_a: AssertionError: 1 != 2')),
            ((0, '\n{"__test_result__": "EnvChanged"}', 'Warning -- x\n'),
             ('env changed', 'Warning -- x')),
            ((0, 'test_x skipped -- no curses\n\n{"__test_result__": "Skipped"}', ''),
             ('skipped', 'no curses')),
            ((0, '\n{"__test_result__": "ResourceDenied"}', ''), ('resource denied', '')),
            ((0, '\n{"__test_result__": "DidNotRun"}', ''), ('no tests', '')),
            ((0, '\n{"__test_result__": "NewKind"}', ''), ('result NewKind', '')),
            # 3.13: both.
            ((0, '\n{"state": "PASSED", "__test_result__": "TestResult"}', ''), ('passed', '')),
            ((0, '\n{"test_name": "test_x"}', ''), ('error', 'status 0 without a result')),
        ]
        for args, expected in cases:
            self.assertEqual(run.outcome('test_x', args[0], args[1], args[2], 7), expected, args)
        # A module of a package regrtest splits: its name is no pattern.
        self.assertEqual(run.outcome(
            'test.test_a.test_b', 0, '\n{"state": "FAILED"}',
            'test test.test_a.test_b failed -- one\ntest testXtestYaXtest_b failed -- two\n', 7),
            ('failed', 'one'))

    def test_reason_of_a_difference(self):
        cases = [
            # (detail, stdout, stderr), reason
            (('t.T.test_a: CalledProcessError: ...', '',
              "runner: usage: runner TEST_MODULE (not an interpreter: ['-c', 'pass'])\n"),
             'starts sys.executable as an interpreter; t.T.test_a: CalledProcessError: ...'),
            (('t.T.test_a: ImportError: No module named dump', '',
              'ImportError: No module named dump\n'),
             'module not collected: dump; t.T.test_a: ImportError: No module named dump'),
            (('t.T.test_b: IOError: ...', '',
              "IOError: [Errno 2] No such file or directory: '/tmp/_ZOTab12/test/x.txt'\n"),
             'file missing from the work directory: /tmp/_ZOTab12/test/x.txt; '
             't.T.test_b: IOError: ...'),
            (('t.T.test_c: AssertionError: 3 != 4', '', 'AssertionError: 3 != 4\n'),
             't.T.test_c: AssertionError: 3 != 4'),
            # 3.x's words for the same.
            (("t.T.test_a: ModuleNotFoundError: No module named 'sre_parse'", '',
              "ModuleNotFoundError: No module named 'sre_parse'\n"),
             "module not collected: sre_parse; "
             "t.T.test_a: ModuleNotFoundError: No module named 'sre_parse'"),
            (('t.T.test_b: FileNotFoundError: ...', '',
              "FileNotFoundError: [Errno 2] No such file or directory: "
              "'/tmp/_ZOTab12/test/x.pyc'\n"),
             'file missing from the work directory: /tmp/_ZOTab12/test/x.pyc; '
             't.T.test_b: FileNotFoundError: ...'),
        ]
        for args, expected in cases:
            self.assertEqual(run.classify(*args), expected, args)

    def exclusions(self, text):
        path = os.path.join(self.tmp, 'exclusions.txt')
        with open(path, 'w') as f:
            f.write(text)
        return path

    def test_exclusions_file(self):
        path = self.exclusions('# heading\n\ntest_a:   starts python -c  # why\n'
                               'test_b test.test_b.T.test_x: reads x.py: its source\n'
                               'test_b email.test.T.test_y: needs a: b\n'
                               'test.test_c.test_d: runs -m\n')
        self.assertEqual(run.read_exclusions(path), (
            {'test_a': 'starts python -c', 'test.test_c.test_d': 'runs -m'},
            {'test_b': {'test.test_b.T.test_x': 'reads x.py: its source',
                        'email.test.T.test_y': 'needs a: b'}}))
        expected = '%s:%d: expected "test_NAME: reason" or "test_NAME CASE_ID: reason"'
        for text, message in [
                ('test_a\n', expected % ('%s', 1)),
                ('test_a:\n', expected % ('%s', 1)),
                ('test_a reason without colon\n', expected % ('%s', 1)),
                ('# x\nos: reason\n', expected % ('%s', 2)),
                ('test.test_c: not a module of a split package\n', expected % ('%s', 1)),
                ('test.test_c.test_d.test_e: too deep\n', expected % ('%s', 1)),
                ('test_a.py: a file\n', expected % ('%s', 1)),
                ('test_a test_x: a case without dots\n', expected % ('%s', 1)),
                ('test_a x.y z.w: two cases\n', expected % ('%s', 1)),
                ('test_a: one\ntest_a: two\n', '%s:2: test_a listed twice'),
                ('test_a a.B.c: one\ntest_a a.B.c: two\n', '%s:2: a.B.c listed twice'),
                ('test_a a.B.c: one\ntest_a: all\n', '%s:2: test_a has cases listed too'),
                ('test_a: all\ntest_a a.B.c: one\n', '%s:2: test_a listed twice')]:
            path = self.exclusions(text)
            with self.assertRaises(SystemExit) as cm:
                run.read_exclusions(path)
            self.assertEqual(str(cm.exception), message % path, text)

    def test_shipped_exclusions_name_modules_of_the_suite(self):
        for python, version, name in [(PYTHON, '2.7', 'exclusions.txt'),
                                      (PYTHON3, '3.12', 'exclusions-3.12.txt')]:
            if python is None:
                continue
            self.assertEqual(run.about(python)[0], version)
            path = run.default_exclusions(version)
            self.assertEqual(path, os.path.join(run.HERE, name))
            excluded, cases = run.read_exclusions(path)
            modules = run.all_modules(python)
            self.assertGreater(len(modules), 300)
            self.assertEqual(sorted((set(excluded) | set(cases)) - set(modules)), [], python)
        # A version without a file runs with none.
        self.assertIsNone(run.default_exclusions('3.99'))

    def test_runner_under_python(self):
        runner = os.path.join(run.HERE, 'runner.py')
        harness = run.Runner(self.tmp, 600)
        usage = "runner: usage: runner TEST_MODULE [CASE_ID ...] (not an interpreter: %s)\n"
        # What the runner refuses, it refuses before any regrtest runs:
        # under one interpreter.
        refused = [(['-c', 'pass'], 2, 'error', usage % "['-c', 'pass']"),
                   (['-m', 'test.libregrtest.worker', '{}'], 2, 'error',
                    usage % "['-m', 'test.libregrtest.worker', '{}']"),
                   (['test_x.py'], 2, 'error', usage % "['test_x.py']"),
                   (['test.test_x'], 2, 'error', usage % "['test.test_x']"),
                   (['test_bisect', '@test_1_tmp'], 2, 'error',
                    usage % "['test_bisect', '@test_1_tmp']")]
        for python in PYTHONS:
            # The sample is of modules this version has.
            modules = run.all_modules(python)
            self.assertEqual([m for m in run.SAMPLE if m not in modules], [], python)
            for args, status, result, err in [
                    (['test_bisect'], 0, 'passed', ''),
                    (['test_bisect', 'test.test_bisect.TestBisectC'], 0, 'passed', '')] + (
                    refused if python == PYTHON else []):
                got = harness.run([python, runner] + args, 'runner')
                self.assertEqual((got[0], got[2]), (status, err), (python, args))
                self.assertEqual(run.outcome(args[0], *(got + (600,)))[0], result,
                                 (python, args))

    def test_runner_on_a_failing_module(self):
        top = os.path.join(self.tmp, 'path')
        os.makedirs(os.path.join(top, 'test'))
        for name, text in (('__init__.py', FAKE_PACKAGE), ('test_zotfail.py', FAILING_MODULE)):
            with open(os.path.join(top, 'test', name), 'w') as f:
                f.write(text)
        broken = 'test.test_zotfail.T.test_broken'
        bad = 'test.test_zotfail.T.test_bad'
        for python in PYTHONS:
            for left_out, failures in [
                    ([], ['%s: KeyError: \'key\'' % broken,
                          '%s: AssertionError: 1 != 2' % bad]),
                    ([broken], ['%s: AssertionError: 1 != 2' % bad]),
                    (['test.test_zotfail.T'], None)]:
                p = subprocess.Popen(
                    [python, os.path.join(run.HERE, 'runner.py'), 'test_zotfail'] + left_out,
                    cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, PYTHONPATH=top, TMPDIR=self.tmp))
                out, err = [t.decode('utf-8') for t in p.communicate()]
                result, detail = run.outcome('test_zotfail', p.returncode, out, err, 600)
                noted = [line[len('runner: failure: '):] for line in err.splitlines()
                         if line.startswith('runner: failure: ')]
                if failures is None:  # nothing left to run
                    self.assertEqual((result, noted), ('no tests', []), (python, err))
                else:
                    more = ' (and 1 more)' if len(failures) == 2 else ''
                    self.assertEqual((result, detail, noted),
                                     ('failed', failures[0] + more, failures),
                                     (python, left_out, err))

    def test_a_run_has_its_own_directory(self):
        runner = run.Runner(self.tmp, 600)
        status, out, err = runner.run(
            ['sh', '-c', 'echo "$TMPDIR"; pwd; touch left; mkdir ro; touch ro/f; chmod 0 ro; '
                         'echo oops >&2; exit 3'], 'label')
        self.assertEqual((status, err), (3, 'oops\n'))
        tmpdir, cwd = out.splitlines()
        self.assertEqual(tmpdir, cwd)
        self.assertEqual(os.path.dirname(cwd), self.tmp)
        self.assertTrue(os.path.basename(cwd).startswith('label-'), cwd)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_run_past_its_timeout_is_killed_with_its_children(self):
        pid_file = os.path.join(self.tmp, 'child.pid')
        runner = run.Runner(self.tmp, 1)
        status, out, err = runner.run(
            ['sh', '-c', 'sleep 300 & echo $! > "$0"; echo started; wait', pid_file], 'slow')
        self.assertEqual((status, out, err), (None, 'started\n', ''))
        with open(pid_file) as f:
            child = int(f.read())
        os.unlink(pid_file)
        self.assertEqual(os.listdir(self.tmp), [])
        # SIGKILL takes effect when the child next runs: wait (60 s at
        # most, on a loaded machine) until it is gone, or a zombie until its
        # new parent reaps it.
        for _ in range(600):
            state = process_state(child)
            if state in (None, 'Z'):
                break
            time.sleep(0.1)
        self.assertIn(state, (None, 'Z'))

    def test_sigterm_ends_the_run_and_removes_everything(self):
        # A stand-in for the build tool: its "frozen runner" says it started
        # and waits.
        started = os.path.join(self.tmp, 'started')
        tool = os.path.join(self.tmp, 'zotpack')
        with open(tool, 'w') as f:
            f.write('#!/bin/sh\n'
                    'case "$1" in --help) exit 0;; esac\n'
                    'mkdir dist && printf \'#!/bin/sh\\necho $$ > %s; exec sleep 300\\n\' '
                    '> dist/runner && chmod +x dist/runner\n' % started)
        os.chmod(tool, 0o755)
        work = os.path.join(self.tmp, 'work')
        os.mkdir(work)
        harness = subprocess.Popen(
            [PYTHON, os.path.join(run.HERE, 'run.py'), '--zotpack', tool, '--jobs', '1',
             '--prefix', PREFIX, 'test_bisect'],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=work))
        while not os.path.exists(started) and harness.poll() is None:
            time.sleep(0.1)
        with open(started) as f:
            runner = int(f.read())
        harness.send_signal(signal.SIGTERM)
        out, err = harness.communicate()
        self.assertEqual((harness.returncode, out, err.splitlines()[-1:]),
                         (2, '', ['run.py: interrupted']))
        self.assertEqual(os.listdir(work), [])
        self.assertIn(process_state(runner), (None, 'Z'))


def process_state(pid):
    """The state letter of process PID (R, S, Z, ...), None when gone."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0]
    except IOError as e:
        if e.errno != errno.ENOENT:
            raise
        return None


if __name__ == '__main__':
    zotkit.main()
