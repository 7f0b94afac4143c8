# The interpreter's regression suite, frozen: `make conformance`.
#
# Runs under Python 2.7 and drives any interpreter the build tool freezes
# for (--python: python2.7 by default; `make conformance` runs a sample for
# 2.7 and every installed 3.x, or the whole suite for one). Freezes one
# runner program (runner.py beside this file) for that interpreter with the
# modules to run: every module of its `test` package that regrtest would
# run (on 3.11 and later the modules of the packages regrtest splits count
# one by one: test.test_asyncio.test_locks), the modules named, or with
# --sample a dozen that every version has (SAMPLE). Then it runs each twice, each
# run in its own process and its own fresh temporary working directory
# (also its TMPDIR): once through the frozen runner with the interpreter's
# installation hidden (a private mount namespace with an empty directory
# mounted over its prefix), once through the same runner.py under the
# plain interpreter. Two runs go on at a time; a run that outlives its
# timeout is killed with its process group.
#
# Prints one table (module, plain result, frozen result, and for each
# difference its reason) and the totals. Results are regrtest's: passed,
# failed, env changed, skipped, resource denied, no tests, plus crashed
# (ended by a signal), timed out, and error (no result line: the runner
# could not run). Modules no frozen program can pass by nature are listed,
# each with its reason, in exclusions.txt beside this file, as are single
# cases of other modules (left out of both runs); the table marks them.
# Each interpreter has its own file: exclusions.txt for 2.7,
# exclusions-X.Y.txt for X.Y (3.12: exclusions-3.12.txt); a version
# without one runs with no exclusions.
# The status is 0 only when every module that passes under the plain
# interpreter passes frozen or is excluded; 2 when the runner cannot be frozen or the
# run is interrupted.
#
# The build tool is used only through its command line: --hidden-import
# per module (or, for the whole suite, --collect test where the tool has
# it), -q, and --exclude
# for a module the tool refuses to compile (the suite ships modules with
# deliberate syntax errors), which is reported.
from __future__ import print_function

import argparse
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# regrtest's result codes (2.7: test/regrtest.py) and states (3.x:
# test/libregrtest/result.py) and how the table names them. An uncaught
# exception and a reference leak count as failures, as regrtest counts
# them.
RESULTS = {1: 'passed', 0: 'failed', -1: 'env changed', -2: 'skipped',
           -3: 'resource denied', -4: 'interrupted', -5: 'child error', -6: 'no tests',
           -7: 'timed out'}
STATES = {'PASSED': 'passed', 'FAILED': 'failed', 'UNCAUGHT_EXC': 'failed',
          'REFLEAK': 'failed', 'ENV_CHANGED': 'env changed', 'SKIPPED': 'skipped',
          'RESOURCE_DENIED': 'resource denied', 'INTERRUPTED': 'interrupted',
          'WORKER_FAILED': 'child error', 'WORKER_BUG': 'child error',
          'DID_NOT_RUN': 'no tests', 'TIMEOUT': 'timed out'}
# 3.9 and 3.10: the TestResult classes.
CLASSES_OF_RESULTS = {
    'Passed': 'passed', 'Failed': 'failed', 'UncaughtException': 'failed', 'RefLeak': 'failed',
    'EnvChanged': 'env changed', 'Skipped': 'skipped', 'ResourceDenied': 'resource denied',
    'Interrupted': 'interrupted', 'ChildError': 'child error', 'DidNotRun': 'no tests',
    'Timeout': 'timed out'}
PASSED = 'passed'

# The interpreter's version, prefix and standard library directory, one a
# line; runs on 2.7 and 3.x.
ABOUT = ('import os, sys\n'
         'sys.stdout.write("%d.%d\\n%s\\n%s\\n" % (sys.version_info[:2] + '
         '(sys.prefix, os.path.dirname(os.__file__))))\n')

# The modules regrtest runs when given none, in its order, one a line; 2.7
# (test.regrtest), 3.6-3.10 (libregrtest.runtest) and 3.11 on
# (libregrtest.findtests).
FIND_TESTS = ('import sys\n'
              'try:\n'
              '    from test.libregrtest.findtests import findtests\n'
              'except ImportError:\n'
              '    try:\n'
              '        from test.libregrtest.runtest import findtests\n'
              '    except ImportError:\n'
              '        from test.regrtest import findtests\n'
              'sys.stdout.write("".join(t + "\\n" for t in findtests()))\n')

# A dozen modules that every version has, quick and passing frozen: what
# --sample runs.
SAMPLE = ('test_binascii', 'test_bisect', 'test_collections', 'test_copy', 'test_csv',
          'test_difflib', 'test_fnmatch', 'test_heapq', 'test_shlex', 'test_string',
          'test_textwrap', 'test_zlib')

# Mounts the empty directory $0 over the prefix $1, checks that the
# interpreter $2 is gone, and runs the rest of the arguments.
HIDE = ('mount --bind "$0" "$1" || { echo "conformance: cannot hide $1" >&2; exit 125; }; '
        'if [ -e "$2" ]; then echo "conformance: $1 still visible" >&2; '
        'exit 125; fi; shift 2; exec "$@"')

# A module name in the table and the exclusions (runner.py checks the same).
MODULE = re.compile(r'^(test_\w+|test\.test_\w+\.test_\w+)$')

# Derived classes of a failure, tried in order on the run's output: (class,
# pattern whose group 1, if any, completes the class's text).
CLASSES = (
    ('starts sys.executable as an interpreter', re.compile(r'runner: usage: runner TEST_MODULE')),
    ('module not collected: %s', re.compile(r"No module named '?([\w.@]+)")),
    ('file missing from the work directory: %s',
     re.compile(r"(?:IOError|OSError|FileNotFoundError)[^\n]*No such file or directory: "
                r"'(/[^']*_ZOT[^']*)'")),
    ('reads a source file: %s', re.compile(r"No such file or directory: '([^']*\.py)'")),
)


class CannotFreeze(Exception):
    """The build tool's output when it fails to freeze the runner."""


class Stop(Exception):
    """SIGTERM: end the run as Ctrl-C does."""


def on_sigterm(signum, frame):
    raise Stop()


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog='run.py', description="Runs the interpreter's regression-test modules frozen and "
                                   "under the plain interpreter and compares the results.")
    p.add_argument('modules', nargs='*', metavar='MODULE',
                   help='test modules to run (default: all that regrtest finds)')
    p.add_argument('--sample', action='store_true',
                   help='without MODULE, a dozen modules every version has: %s'
                        % ' '.join(SAMPLE))
    p.add_argument('--zotpack', default=os.path.join(REPO, 'build', 'zotpack'),
                   help='the build tool (default: build/zotpack)')
    p.add_argument('--python', metavar='PATH',
                   help='the interpreter to freeze for and compare with (default: '
                        'python2.7 of --prefix)')
    p.add_argument('--prefix',
                   help="the interpreter's installation, hidden from the frozen runs "
                        "(default: --python's; without --python, this interpreter's)")
    p.add_argument('--jobs', type=int, default=2, help='runs at a time (default: 2)')
    p.add_argument('--timeout', type=int, default=900,
                   help='seconds a run may take before it is killed (default: 900)')
    p.add_argument('--exclusions',
                   help='the excluded modules and cases (default: exclusions.txt here '
                        'for 2.7, exclusions-X.Y.txt for X.Y)')
    p.add_argument('--logs', metavar='DIR',
                   help='keep the output of every module whose results differ in DIR')
    return p.parse_args(argv)


def read_exclusions(path):
    """{module: reason} and {module: {case id: reason}} from the lines
    "MODULE: REASON" (the whole module) and "MODULE CASE_ID: REASON" (one
    case of it); '#' starts a comment."""
    modules, cases = {}, {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            head, _, reason = line.partition(': ')
            names = head.split()
            if not reason.strip() or len(names) not in (1, 2) or \
                    not MODULE.match(names[0]) or \
                    len(names) == 2 and not re.match(r'^\w+(\.\w+)+$', names[1]):
                raise SystemExit('%s:%d: expected "test_NAME: reason" or '
                                 '"test_NAME CASE_ID: reason"' % (path, number))
            module = names[0]
            if module in modules or names[1:] and names[1] in cases.get(module, {}):
                raise SystemExit('%s:%d: %s listed twice' % (
                    path, number, module if module in modules else names[1]))
            if len(names) == 1:
                if module in cases:
                    raise SystemExit('%s:%d: %s has cases listed too' % (path, number, module))
                modules[module] = reason.strip()
            else:
                cases.setdefault(module, {})[names[1]] = reason.strip()
    return modules, cases


def about(python):
    """(version 'X.Y', prefix, standard library directory) of PYTHON."""
    version, prefix, lib = subprocess.check_output(
        [python, '-c', ABOUT]).splitlines()
    return version, prefix, lib


def all_modules(python):
    """The modules regrtest runs when given none, in its order."""
    return subprocess.check_output([python, '-c', FIND_TESTS]).split()


def default_exclusions(version):
    """The exclusions file of interpreter VERSION ('X.Y'), None when it
    has none."""
    name = 'exclusions.txt' if version.startswith('2.') else 'exclusions-%s.txt' % version
    path = os.path.join(HERE, name)
    return path if os.path.exists(path) else None


def freeze(zotpack, python, version, lib, top, modules, whole, say):
    """Freezes runner.py in TOP into TOP/dist/runner for PYTHON (VERSION,
    standard library LIB) with `modules`, or the `whole` suite; returns the
    modules left out because the tool refused them."""
    shutil.copy(os.path.join(HERE, 'runner.py'), os.path.join(top, 'runner.py'))
    helps = subprocess.Popen([zotpack, '--help'], stdout=subprocess.PIPE).communicate()[0]
    if whole and '--collect' in helps:
        # The suite exercises every codec; a program that needs the East
        # Asian ones (left out by default: 1.5 MB of extension modules)
        # asks for them so.
        # The same for the Tk toolkit, which the suite imports by itself,
        # never through the program.
        wanted = ['--python', python, '--collect', 'test', '--hidden-import', 'encodings.*']
        # On 3.x, test_re imports the deprecated sre_* modules by names it
        # holds in a list.
        by_name = ('Tkinter', 'ttk', 'turtle', 'idlelib.*') if version.startswith('2.') else \
            ('tkinter.*', 'turtle', 'idlelib.*', 'sre_compile', 'sre_constants', 'sre_parse')
        for name in by_name:
            wanted += ['--hidden-import', name]
    else:
        wanted = ['--python', python]
        for m in modules:
            name = m if m.startswith('test.') else 'test.' + m
            # A package's modules are found at run time, not imported.
            if os.path.isdir(os.path.join(lib, *name.split('.'))) and '--collect' in helps:
                wanted += ['--collect', name]
            else:
                wanted += ['--hidden-import', name]
    refused = []
    while True:
        cmd = [zotpack, '-q'] + wanted + ['--exclude=' + m for m in refused] + ['runner.py']
        p = subprocess.Popen(cmd, cwd=top, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.communicate()[0]
        if p.returncode == 0:
            for line in out.splitlines():
                say(line)
            return refused
        m = re.search(r'cannot compile (\S+)\.py, line', out)
        name = None
        if m:
            lib = os.path.join(lib, '')
            if m.group(1).startswith(lib):
                name = m.group(1)[len(lib):].replace('/', '.')
        if name is None or name in refused:
            raise CannotFreeze('status %d\n%s' % (p.returncode, out))
        say('zotpack refused %s, frozen without it: %s' % (name, out.strip().splitlines()[-1]))
        refused.append(name)


class Runner(object):
    """Runs one command at a time per thread, each in a fresh directory,
    killing it (and its process group) when it outlives the timeout."""

    def __init__(self, top, timeout):
        self.top = top
        self.timeout = timeout
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def run(self, argv, label):
        """(status or None when timed out, stdout, stderr)."""
        work = tempfile.mkdtemp(prefix=label + '-', dir=self.top)
        out_path, err_path = work + '.out', work + '.err'
        env = dict((k, v) for k, v in os.environ.items() if not k.startswith('PYTHON'))
        env.update(TMPDIR=work, TEMP=work, TMP=work)
        try:
            with open(os.devnull) as null, open(out_path, 'w') as out, \
                    open(err_path, 'w') as err:
                with self.lock:
                    if self.stopping:
                        raise Stop()
                    p = subprocess.Popen(argv, cwd=work, env=env, stdin=null, stdout=out,
                                         stderr=err, close_fds=True, preexec_fn=os.setsid)
                    self.running.add(p)
                deadline = time.time() + self.timeout
                status = None
                while True:
                    # Kill the group before the leader is reaped: its id
                    # then still names only processes this run started.
                    if time.time() > deadline:
                        self.kill(p)
                        p.wait()
                        break
                    if p.poll() is not None:
                        status = p.returncode
                        break
                    time.sleep(0.25)
                with self.lock:
                    self.running.discard(p)
            with open(out_path) as f:
                stdout = f.read()
            with open(err_path) as f:
                stderr = f.read()
            return status, stdout, stderr
        finally:
            remove(work)
            for path in (out_path, err_path):
                if os.path.exists(path):
                    os.unlink(path)

    @staticmethod
    def kill(p):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass

    def stop(self):
        with self.lock:
            self.stopping = True
            for p in self.running:
                if p.poll() is None:
                    self.kill(p)


def remove(path):
    """Removes a directory tree whatever a test left in it (read-only
    directories included)."""
    def retry(func, name, exc_info):
        try:
            os.chmod(os.path.dirname(name), 0o700)
            os.chmod(name, 0o700)
        except OSError:
            pass
        try:
            func(name)
        except OSError as e:
            if e.errno != errno.ENOENT:  # gone meanwhile is fine
                raise
    if os.path.lexists(path):
        shutil.rmtree(path, onerror=retry)


def outcome(module, status, stdout, stderr, timeout):
    """(result, detail) of one run: detail is one line saying what went
    wrong, or '' for a pass."""
    if status is None:
        return 'timed out', 'no result within %d s' % timeout
    if status < 0:
        names = dict((getattr(signal, n), n) for n in dir(signal)
                     if n.startswith('SIG') and not n.startswith('SIG_'))
        return 'crashed', 'ended by %s%s' % (names.get(-status, 'signal %d' % -status),
                                             last_line(stderr, ': '))
    result = None
    lines = stdout.strip().splitlines()
    if status == 0 and lines:
        try:
            said = json.loads(lines[-1])
            if isinstance(said, dict) and 'state' in said:  # 3.11 on
                result = STATES.get(said['state'], 'result %s' % said['state'])
            elif isinstance(said, dict):  # 3.9, 3.10
                kind = said['__test_result__']
                result = CLASSES_OF_RESULTS.get(kind, 'result %s' % kind)
            else:  # 2.7, 3.6: [code, ...]; 3.7, 3.8: [module, code, ...]
                code = said[1] if isinstance(said[0], basestring) else said[0]  # noqa: F821
                result = RESULTS.get(code, 'result %r' % code)
        except (ValueError, TypeError, IndexError, KeyError):
            result = None
    if result is None:
        return 'error', 'status %d without a result%s' % (status, last_line(stderr, ': '))
    if result == PASSED:
        return result, ''
    printed = '\n'.join(lines[:-1])  # without the result line
    failures = re.findall(r'^runner: failure: (.*)$', stderr, re.M)
    said = re.search(r'^(?:test %s (?:failed|crashed) -- |%s skipped -- )(.*)$' % (
        re.escape(module), re.escape(module)), stderr + '\n' + printed, re.M)
    if failures:
        detail = failures[0]
        if len(failures) > 1:
            detail += ' (and %d more)' % (len(failures) - 1)
    elif said:
        detail = said.group(1)
    else:
        detail = last_line(stderr) or last_line(printed)
    return result, detail


def last_line(text, lead=''):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lead + lines[-1] if lines else ''


def classify(detail, stdout, stderr):
    """The reason of a difference: a derived class when the output shows
    one, with the failure's own line."""
    for text, pattern in CLASSES:
        m = pattern.search(stderr) or pattern.search(stdout)
        if m:
            cls = text % m.group(1) if '%s' in text else text
            return '%s; %s' % (cls, detail) if detail and cls not in detail else cls
    return detail


def clip(text, width):
    text = ' '.join(text.split())
    return text if len(text) <= width else text[:width - 3] + '...'


def main(argv):
    args = parse_args(argv)
    python = args.python or os.path.join(args.prefix or sys.prefix, 'bin', 'python2.7')
    version, prefix, lib = about(python)
    args.prefix = args.prefix or prefix
    args.exclusions = args.exclusions or default_exclusions(version)
    args.plain = 'python' + version
    excluded, cases = read_exclusions(args.exclusions) if args.exclusions else ({}, {})
    everything = all_modules(python)
    unknown = sorted((set(excluded) | set(cases)) - set(everything))
    named = args.modules or (list(SAMPLE) if args.sample else [])
    modules = sorted(set(named), key=named.index) or everything
    for m in modules:
        if m not in everything:
            raise SystemExit('run.py: %s is not a module of the test package here' % m)

    def say(text):
        sys.stderr.write(text + '\n')
        sys.stderr.flush()

    signal.signal(signal.SIGTERM, on_sigterm)
    top = tempfile.mkdtemp(prefix='zot-conformance-')
    runner = Runner(top, args.timeout)
    threads = []
    try:
        started = time.time()
        say('freezing the runner for %s with %d modules' % (args.plain, len(modules)))
        refused = freeze(os.path.abspath(args.zotpack), python, version, lib, top, modules,
                         modules == everything, say)
        empty = os.path.join(top, 'empty')
        os.mkdir(empty)
        frozen_cmd = ['unshare', '-m', 'sh', '-c', HIDE, empty, args.prefix, python,
                      os.path.join(top, 'dist', 'runner')]
        plain_cmd = [python, os.path.join(top, 'runner.py')]
        jobs = []
        for m in modules:
            left_out = [m] + sorted(cases.get(m, ()))
            jobs += [(m, 'frozen', frozen_cmd + left_out), (m, 'plain', plain_cmd + left_out)]
        results = dict((m, {}) for m in modules)
        errors = []

        def work():
            while True:
                with runner.lock:
                    if not jobs or runner.stopping:
                        return
                    m, variant, cmd = jobs.pop(0)
                try:
                    # Directory names of one length for both runs: a test's
                    # socket path below $TMPDIR must fit both or neither.
                    status, out, err = runner.run(cmd, '%s-%s' % (m, variant[0]))
                except Stop:
                    return
                except Exception as e:  # a harness fault: stop, say it
                    errors.append('%s %s: %r' % (m, variant, e))
                    runner.stop()
                    return
                if status == 125 and err.startswith('conformance:'):
                    errors.append(err.strip())
                    runner.stop()
                    return
                result, detail = outcome(m, status, out, err, args.timeout)
                with runner.lock:
                    results[m][variant] = (result, detail, out, err)
                    done = results[m]
                    if len(done) == 2:
                        finished = sum(1 for r in results.values() if len(r) == 2)
                        say('[%d/%d] %s: plain %s, frozen %s' % (
                            finished, len(modules), m, done['plain'][0], done['frozen'][0]))
                        keep_logs(args.logs, m, done)

        threads += [threading.Thread(target=work) for _ in range(max(1, args.jobs))]
        for t in threads:
            t.daemon = True
            t.start()
        while any(t.is_alive() for t in threads):
            time.sleep(0.5)
        if errors:
            say('run.py: ' + '\n'.join(errors))
            return 2
        return report(modules, results, excluded, cases, refused, unknown, args, started)
    except CannotFreeze as e:
        say('run.py: cannot freeze the runner: %s' % str(e).rstrip())
        return 2
    except (KeyboardInterrupt, Stop):
        runner.stop()
        say('run.py: interrupted')
        return 2
    finally:
        runner.stop()
        for t in threads:  # each ends once its run is killed
            t.join(60)
        remove(top)


def keep_logs(logs, m, done):
    """Writes a module's outputs into the directory `logs` (when given)
    as soon as its two runs differ: a whole run takes an hour."""
    if not logs or done['plain'][0] == done['frozen'][0]:
        return
    if not os.path.isdir(logs):
        os.makedirs(logs)
    for variant in ('plain', 'frozen'):
        for ext, text in (('out', done[variant][2]), ('err', done[variant][3])):
            with open(os.path.join(logs, '%s.%s.%s' % (m, variant, ext)), 'w') as f:
                f.write(text)


def report(modules, results, excluded, cases, refused, unknown, args, started):
    rows = []
    regressions = []
    gains = []
    for m in modules:
        plain, frozen = results[m]['plain'], results[m]['frozen']
        note = ''
        if plain[0] != frozen[0]:
            note = classify(frozen[1], frozen[2], frozen[3]) if plain[0] == PASSED \
                else 'plain: ' + (plain[1] or plain[0])
        if m in cases:
            note = '%d excluded%s' % (len(cases[m]), ('; ' + note) if note else '')
        if m in excluded:
            note = 'excluded: %s%s' % (excluded[m], (' (%s)' % note) if note else '')
        elif plain[0] == PASSED and frozen[0] != PASSED:
            regressions.append((m, frozen[0], note))
        elif frozen[0] == PASSED and plain[0] != PASSED:
            gains.append(m)
        rows.append((m, plain[0], frozen[0], note))
    width = max(len(r[0]) for r in rows + [('module',)])
    line = '%%-%ds  %%-15s  %%-15s  %%s' % width
    print(line % ('module', args.plain, 'frozen', 'reason of a difference'))
    for m, p, f, note in rows:
        print((line % (m, p, f, clip(note, 150))).rstrip())
    print()
    passing_plain = [m for m in modules if results[m]['plain'][0] == PASSED]
    passing_frozen = [m for m in modules if results[m]['frozen'][0] == PASSED]
    ran_excluded = [m for m in modules if m in excluded]
    print('modules run:                      %d' % len(modules))
    print('%-34s%d' % ('passing under %s:' % args.plain, len(passing_plain)))
    print('passing frozen:                   %d' % len(passing_frozen))
    print('excluded:                         %d modules; %d cases or classes of %d others (%s)' % (
        len(ran_excluded), sum(len(cases[m]) for m in modules if m in cases),
        len([m for m in modules if m in cases]), args.exclusions or 'no file'))
    print('passing plain, not frozen:        %d' % len(regressions))
    for m, result, note in regressions:
        print('  %s (%s): %s' % (m, result, clip(note, 150)))
    if gains:
        print('passing frozen, not plain:        %d (%s)' % (len(gains), ' '.join(gains)))
    stale = [m for m in ran_excluded if results[m]['frozen'][0] == PASSED]
    if stale:
        print('excluded but passing frozen:      %s' % ' '.join(stale))
    if unknown:
        print('excluded but not in the test package here: %s' % ' '.join(unknown))
    if refused:
        print('left out by zotpack:              %s' % ' '.join(refused))
    print('time:                             %d s' % (time.time() - started))
    return 1 if regressions else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
