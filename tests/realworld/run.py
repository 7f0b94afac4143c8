# Real programs over Debian's Python packages, frozen and plain:
# `make realworld`.
#
# Runs under Python 2.7 or 3.x and drives Debian's /usr/bin/python3.11
# (--python). For each row of the table (rows.py beside this file: a
# program of ours in the directory of the row's name, or one of Debian's
# console scripts in /usr/bin), it
#   1. copies the program's directory into the row's own temporary
#      directory and freezes the copy (or the console script) with NO
#      option: `zotpack --python /usr/bin/python3.11 -o ... SCRIPT`;
#   2. runs the program under the plain interpreter, in a fresh working
#      directory holding the row's input files;
#   3. runs the frozen program in another fresh working directory with
#      every Python installation hidden: in a private mount namespace an
#      empty directory is mounted over each of zotkit.DEBIAN_DIRS and an empty
#      file over each of zotkit.DEBIAN_FILES (the interpreter, its shared library,
#      the standard library, every dist-packages and site-packages, the
#      data Debian keeps outside them, pyenv's installations) and over the
#      copy of the program that was frozen (or the console script);
#   4. compares the two runs: exit status, standard output, standard error
#      and the files each left in its working directory (names and bytes).
#      Before comparing, what legitimately differs is replaced in both
#      (in the output, and in the written files that are UTF-8 text):
#      each run's own directories (working directory, HOME, TMPDIR, the
#      copy of the program) by a placeholder, the harness server's port,
#      the directory a module's file lies in (the copy of the program or
#      a directory of the interpreter's path, and the frozen program's
#      work directory) by <dir>, and what the row's `normalise` names,
#      with its reason.
# A row that fails and names an option set (rows.py, or --options) is
# frozen again with it and run again: passing so, it is "needs-option";
# with --search, each module the run says it misses is added as
# --hidden-import, one a round, to find such a set. A failing row without
# options says why no option mends it (its `why`).
#
# Both runs get the same clean environment: PATH, LANG=C.UTF-8, TZ=UTC, a
# HOME and TMPDIR of their own, standard input from /dev/null, display
# rows under xvfb-run. Two rows at a time (--jobs); a run that outlives its
# timeout, or holds more than MAX_PROCESSES processes, is killed with its
# process group.
#
# Prints the table (row, status, size of the frozen program, its size
# with the options it needs, lines the build printed, first failure line)
# and the totals. Status: ok,
# needs-option, known (frozen differs from plain exactly as the row's
# `known` line says, a difference that is by design and documented),
# FAIL (frozen differs from plain), plain-FAIL (the program
# fails under the plain interpreter: a fault of the row), build-FAIL (no
# program was written), skipped (a Debian package missing). Exits 0 when
# every row that ran is ok, needs-option or known, 1 otherwise, 2 when the
# harness cannot run.
from __future__ import print_function

import argparse
import errno
import fnmatch
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
for _name, _value in (('ZOTPACK', os.path.join(REPO, 'build', 'zotpack')),
                      ('ZOT_TOOL_DIR', os.path.join(REPO, 'tools', 'zotpack')),
                      ('ZOT_PYTHON_EXE', sys.executable),
                      ('ZOT_PYTHON_PREFIX', sys.prefix)):
    os.environ.setdefault(_name, _value)
import rows as table  # noqa: E402
import zotkit  # noqa: E402

PYTHON = '/usr/bin/python3.11'
TIMEOUT = 300
# What makes up a Python installation on this machine, hidden from the
# frozen runs: Debian's interpreter (its standard library, the packages
# of every python3-*, the data of those packages that Debian keeps in
# /usr/share, where their directories point by symbolic links or by
# configuration: matplotlib's mpl-data, Babel's locale data, PyTables'
# files, the JavaScript libraries Django's admin and Werkzeug's debugger
# serve; the toolkits' data a GUI program loads at run time: Tcl/Tk's
# scripts and Qt's plugins), any locally installed one, and pyenv's.
# The same length for both runs' directories: output laid out by width
# (a traceback's carets, a table) stays comparable.
PLAIN, FROZEN, OPTIONS = 'plain', 'froze', 'optio'
# Processes a run may have at once: a program that starts itself again
# without end (multiprocessing re-running a frozen program as its
# interpreter) is stopped there. root ignores RLIMIT_NPROC, so the harness
# counts them itself.
MAX_PROCESSES = 48
# A run's report of a module it misses, which --search adds.
MISSING = re.compile(r"No module named '([\w.]+)'")
SEARCH_ROUNDS = 12
# An exception that says what a frozen program misses.
SAYS_MISSING = re.compile(r'No module named|cannot import name|No such file|NotFound|not found')
STATUSES = ('ok', 'needs-option', 'known', 'FAIL', 'plain-FAIL', 'build-FAIL', 'skipped')
# A frozen program's work directory, where its modules' files are named,
# once the run's TMPDIR is <tmp>: "_ZOT" and six characters.
WORK_DIRECTORY = re.compile(r'<tmp>/_ZOT[A-Za-z0-9]{6}/')
# The copy of a row's program, below the row's directory: the length of
# FROZEN + '-tmp/_ZOTxxxxxx'.
SOURCE_COPY = os.path.join('sourc-dir', 'program-cp')
# The placeholder for the directory of a module's file: the program's
# copy, a directory of the interpreter's path, the frozen work directory.
MODULE_DIR = '<dir>/'


class Stop(Exception):
    """SIGTERM: end the run as Ctrl-C does."""


def on_sigterm(signum, frame):
    raise Stop()


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog='run.py', description='Freezes real programs over Debian\'s Python packages with '
                                   'no option and compares each with the plain interpreter.')
    p.add_argument('rows', nargs='*', metavar='ROW', help='rows to run (default: all)')
    p.add_argument('--fast', action='store_true', help='only the rows marked fast')
    p.add_argument('--zotpack', default=os.environ['ZOTPACK'],
                   help='the build tool (default: build/zotpack)')
    p.add_argument('--python', default=PYTHON, help='the interpreter (default: %s)' % PYTHON)
    p.add_argument('--jobs', type=int, default=2, help='rows at a time (default: 2)')
    p.add_argument('--timeout', type=int, default=TIMEOUT,
                   help='seconds a run may take (default: %d)' % TIMEOUT)
    p.add_argument('--cache', metavar='DIR',
                   help='XDG_CACHE_HOME of the builds (default: a temporary directory)')
    p.add_argument('--logs', metavar='DIR',
                   help='keep each row\'s build output and both runs\' output in DIR/ROW/')
    p.add_argument('--check-rows', action='store_true',
                   help='run each row twice under the plain interpreter and compare the '
                        'runs as frozen and plain are compared: the rows\' own check')
    p.add_argument('--options', action='append', default=[], metavar='ROW=OPTIONS',
                   help='the options (one shell-quoted string) to try for ROW when it fails '
                        'with none, in place of those of the table; repeatable')
    p.add_argument('--search', action='store_true',
                   help='for a row that fails, add --hidden-import for each module its run '
                        'misses, one a round, and report the set that passes')
    p.add_argument('--debs', action='store_true',
                   help='print the Debian packages the rows chosen use, and exit')
    p.add_argument('--json', metavar='FILE', help='also write the results as JSON into FILE')
    return p.parse_args(argv)


def missing_debs(row):
    """The Debian packages of `row` that are not installed."""
    missing = []
    for deb in row.debs:
        p = subprocess.Popen(['dpkg-query', '-W', '-f=${Status}', deb], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out = zotkit.text(p.communicate()[0])
        if 'ok installed' not in out:
            missing.append(deb)
    return missing


class Server(object):
    """The HTTP service on 127.0.0.1 that rows with server=True talk to:
    it answers every request with a JSON echo of its method, path,
    X-Client header and body."""

    def __init__(self):
        try:
            from http.server import BaseHTTPRequestHandler, HTTPServer
        except ImportError:
            from BaseHTTPServer import BaseHTTPRequestHandler, HTTPServer

        class Handler(BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.1'

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = zotkit.text(self.rfile.read(length)) if length else ''
                try:
                    body = json.loads(body)
                except ValueError:
                    pass
                data = json.dumps({'method': self.command, 'path': self.path,
                                   'client': self.headers.get('X-Client'), 'body': body},
                                  sort_keys=True).encode('utf-8')
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = answer

        self.httpd = HTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = 'http://127.0.0.1:%d' % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever)
        self.thread.daemon = True
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def group_size(pgid):
    """The number of processes in the process group `pgid`."""
    count = 0
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open('/proc/%s/stat' % pid) as f:
                    stat = f.read()
            except (IOError, OSError):
                continue
            # pid (comm) state ppid pgrp ...: comm may hold spaces.
            if int(stat.rsplit(')', 1)[1].split()[2]) == pgid:
                count += 1
    return count


def run(argv, cwd, env, timeout):
    """(status, stdout, stderr, seconds) of `argv` in its own process
    group, killed with the group after `timeout` or when it holds more than
    MAX_PROCESSES processes; the status is then 'timeout' or 'processes'."""
    started = time.time()
    # The same names for every run: a program may see them (its open
    # files).
    io = cwd + '-io'
    os.mkdir(io)
    out_path, err_path = os.path.join(io, 'stdout'), os.path.join(io, 'stderr')
    with open(os.devnull) as null, open(out_path, 'wb') as out, open(err_path, 'wb') as err:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=null, stdout=out, stderr=err,
                             close_fds=True, preexec_fn=os.setsid)
        status = None
        try:
            while True:
                if p.poll() is not None:
                    status = p.returncode
                    break
                if time.time() - started > timeout:
                    status = 'timeout'
                    break
                if group_size(p.pid) > MAX_PROCESSES:
                    status = 'processes'
                    break
                time.sleep(0.1)
        finally:
            # The whole group: a program's children (servers, workers)
            # that outlived it too.
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
    with open(out_path, 'rb') as f:
        stdout = zotkit.text(f.read())
    with open(err_path, 'rb') as f:
        stderr = zotkit.text(f.read())
    remove(io)
    return status, stdout, stderr, time.time() - started


def written_files(top):
    """{relative name: bytes} of the files below `top`."""
    found = {}
    for d, dirs, files in os.walk(top):
        dirs.sort()
        for name in files:
            path = os.path.join(d, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found[os.path.relpath(path, top)] = zotkit.read_bytes(path)
    return found


class RowRun(object):
    """One row: its build, its two runs (three with options) and the
    comparison; `result` is the dictionary the table prints."""

    def __init__(self, row, args, top, server):
        self.row = row
        self.args = args
        self.top = os.path.join(top, row.name)
        self.server = server
        # The copy of the program: as long a name as the frozen run's work
        # directory (TMPDIR/_ZOTxxxxxx), where its script then lies, so
        # that output laid out by width around the script's path (rich's
        # traceback) stays comparable.
        self.src = os.path.join(self.top, SOURCE_COPY)
        self.log = []

    def say(self, title, text):
        self.log.append('==== %s\n%s' % (title, text))

    def script(self):
        """The script to freeze: the copy of the row's app.py, or the
        console script."""
        if self.row.script:
            return self.row.script
        return os.path.join(self.src, 'app.py')

    def build(self, label, options):
        """(status, output, path of the program, size)."""
        exe = os.path.join(self.top, 'dist-' + label, self.row.name)
        env = zotkit.environment({'XDG_CACHE_HOME': self.args.cache})
        argv = [self.args.zotpack, '--python', self.args.python] + list(options) + \
            ['-o', exe, self.script()]
        status, out, err, took = run(argv, self.src, env, self.args.timeout)
        said = out + err
        self.say('build %s (%s, %.1f s): %s' % (label, status, took, ' '.join(argv)), said)
        size = os.path.getsize(exe) if status == 0 and os.path.isfile(exe) else None
        return status, said, exe, size

    def environment(self, work):
        home, tmp = work + '-home', work + '-tmp'
        os.mkdir(home)
        os.mkdir(tmp)
        return {'PATH': '/usr/local/bin:/usr/bin:/bin', 'HOME': home, 'TMPDIR': tmp,
                'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8', 'TZ': 'UTC', 'TERM': 'dumb',
                'COLUMNS': '80', 'LINES': '24'}

    def prepare(self, label):
        # Named by the label's first five characters, so that every run's
        # directories have one length; a later round takes its place.
        work = os.path.join(self.top, label[:5])
        if os.path.exists(work):
            remove(work)
            remove(work + '-home')
            remove(work + '-tmp')
        os.mkdir(work)
        for name in self.row.inputs:
            shutil.copy(os.path.join(self.src, name), os.path.join(work, name))
        return work

    def argv(self, program):
        args = [a.replace('{server}', self.server.url if self.server else '')
                for a in self.row.args]
        argv = program + args
        if self.row.display:
            argv = ['xvfb-run', '-a', '-s', '-screen 0 1024x768x24'] + argv
        return argv

    def run_plain(self, label=PLAIN):
        work = self.prepare(label)
        env = self.environment(work)
        result = run(self.argv([self.args.python, self.script()]), work, env,
                     self.row.timeout or self.args.timeout)
        return self.collect(label, work, result)

    def run_frozen(self, label, exe, empty_dir, empty_file):
        work = self.prepare(label)
        env = self.environment(work)
        # The program's sources too: what it needs of them must be in the
        # package, as on a machine without them.
        hide = zotkit.debian_hidden(empty_dir, empty_file, (self.src,) + (
            (self.row.script,) if self.row.script else ()))
        result = run(hide + self.argv([exe]), work, env, self.row.timeout or self.args.timeout)
        if result[0] == 125 and 'zot-test:' in result[2]:
            raise HarnessError(result[2].strip())
        return self.collect(label, work, result)

    def collect(self, label, work, result):
        status, out, err, took = result
        self.say('%s run: status %s, %.1f s' % (label, status, took),
                 '---- stdout\n%s---- stderr\n%s' % (out, err))
        files = dict((name, self.normal_bytes(data, work))
                     for name, data in written_files(work).items())
        return {'status': status, 'stdout': self.normal(out, work),
                'stderr': self.normal(err, work), 'files': files, 'seconds': took}

    def normal_bytes(self, data, work):
        """A written file's bytes, normalised as the output is when they
        are UTF-8 text (a report the program saves), else as they are."""
        try:
            decoded = data.decode('utf-8')
        except UnicodeDecodeError:
            return data
        return self.normal(decoded, work).encode('utf-8')

    def normal(self, text, work):
        """`text` with what legitimately differs between the runs replaced."""
        for path, mark in ((work + '-home', '<home>'), (work + '-tmp', '<tmp>'),
                           (work, '<work>'), (self.src, '<src>')):
            text = text.replace(path, mark)
        if self.server:
            text = text.replace(':%d' % self.server.port, ':<port>')
        # A module named by its file: the plain interpreter's directory
        # and the frozen program's work directory lead to the same path
        # below them.
        text = WORK_DIRECTORY.sub(MODULE_DIR, text).replace('<src>/', MODULE_DIR)
        for d in self.args.library:
            text = text.replace(d + '/', MODULE_DIR)
        for pattern, replacement, _ in self.row.normalise:
            text = re.sub(pattern, replacement, text)
        return text

    def differences(self, plain, frozen):
        """The first failure line of the frozen run, or None when it
        behaves as the plain one."""
        if frozen['status'] == 'timeout':
            return 'timed out after %d s' % (self.row.timeout or self.args.timeout)
        if frozen['status'] == 'processes':
            return 'killed with more than %d processes (it starts itself again and again)' % \
                MAX_PROCESSES
        tb = exception_line(frozen['stderr'])
        if frozen['stderr'] != plain['stderr']:
            return tb or 'stderr: ' + first_difference(plain['stderr'], frozen['stderr'])
        if frozen['stdout'] != plain['stdout']:
            return 'stdout: ' + first_difference(plain['stdout'], frozen['stdout'])
        if frozen['status'] != plain['status']:
            return 'status %s, plain %s' % (frozen['status'], plain['status'])
        p, f = plain['files'], frozen['files']
        if sorted(p) != sorted(f):
            return 'files: only plain %s, only frozen %s' % (
                sorted(set(p) - set(f)), sorted(set(f) - set(p)))
        for name in sorted(p):
            if any(fnmatch.fnmatch(name, g) for g in self.row.names_only):
                continue
            if p[name] != f[name]:
                return 'file %s differs (%d bytes, plain %d)' % (name, len(f[name]),
                                                                 len(p[name]))
        return None

    def execute(self, empty_dir, empty_file):
        row = self.row
        result = {'row': row.name, 'status': None, 'size': None, 'build_lines': None,
                  'line': '', 'options': '', 'seconds': 0.0}
        started = time.time()
        missing = missing_debs(row)
        if missing:
            result.update(status='skipped', line='not installed: ' + ' '.join(missing))
            return result
        os.makedirs(self.top)
        if os.path.isdir(os.path.join(HERE, row.program)):
            shutil.copytree(os.path.join(HERE, row.program), self.src)
        else:  # a console script without input files
            os.makedirs(self.src)
        if self.args.check_rows:
            return self.check_row(result, started)
        status, said, exe, size = self.build('none', ())
        result['build_lines'] = len(said.splitlines())
        result['size'] = size
        plain = self.run_plain()
        if plain['status'] != 0 and not row.script:
            result.update(status='plain-FAIL', line=exception_line(plain['stderr']) or
                          last_line(plain['stderr']) or 'status %s' % plain['status'])
        elif size is None:
            result.update(status='build-FAIL', line=last_line(said))
        else:
            frozen = self.run_frozen(FROZEN, exe, empty_dir, empty_file)
            line = self.differences(plain, frozen)
            if line is None:
                result['status'] = 'ok'
            else:
                result.update(status='FAIL', line=line)
                if row.options or self.args.search:
                    self.retry_with_options(result, plain, empty_dir, empty_file)
                if result['status'] == 'FAIL' and row.known and line == row.known:
                    result.update(status='known', line=line + ' -- by design: ' + row.why)
                elif result['status'] == 'FAIL' and row.why and not row.options:
                    result['line'] += ' -- no option mends it: ' + row.why
        result['seconds'] = time.time() - started
        return result

    def check_row(self, result, started):
        """The row run twice under the plain interpreter, compared as a
        frozen run is: a row must pass so."""
        plain = self.run_plain()
        again = self.run_plain(FROZEN)
        line = self.differences(plain, again)
        result.update(status='ok' if line is None else 'FAIL', line=line or '',
                      seconds=time.time() - started)
        return result

    def retry_with_options(self, result, plain, empty_dir, empty_file):
        """Builds and runs the row again with its options; with --search,
        adds --hidden-import for each module a run says it misses, one
        more each round, up to SEARCH_ROUNDS rounds."""
        row = self.row
        options = list(row.options)
        for round in range(1 + (SEARCH_ROUNDS if self.args.search else 0)):
            if round and not self.args.search:
                return
            label = '%s%d' % (OPTIONS, round)
            status, said, exe, size = self.build(label, options)
            if size is None:
                return
            frozen = self.run_frozen(label, exe, empty_dir, empty_file)
            line = self.differences(plain, frozen)
            if line is None:
                why = row.why if tuple(options) == row.options else 'found by --search'
                result.update(status='needs-option', options=' '.join(options),
                              options_size=size,
                              line='%s (%s; with it %.1f MB)' % (why, result['line'], size / 1e6))
                return
            missing = MISSING.search(frozen['stderr'])
            if not missing or missing.group(1) in options:
                result['line'] += ' [with %s: %s]' % (' '.join(options) or 'no option', line)
                return
            options += ['--hidden-import', missing.group(1)]


class HarnessError(Exception):
    """The harness cannot run rows as it must (nothing can be hidden)."""


def exception_line(stderr):
    """The line naming the exception of a traceback in `stderr`, or '':
    of a chain of them, the first that says what is missing (a module, a
    name, a file, a distribution's metadata), else the last."""
    found = []
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if line.startswith('Traceback (most recent call last)'):
            for after in lines[i + 1:]:
                if after and not after.startswith(' '):
                    found.append(after.strip())
                    break
    for line in found:
        if SAYS_MISSING.search(line):
            return line
    return found[-1] if found else ''


def first_difference(plain, frozen):
    a, b = plain.splitlines(), frozen.splitlines()
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else '<end>'
        y = b[i] if i < len(b) else '<end>'
        if x != y:
            return '%s (plain: %s)' % (y.strip() or '<empty>', x.strip() or '<empty>')
    return '<same lines, other bytes>'


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ''


def clip(text, width):
    text = ' '.join(text.split())
    return text if len(text) <= width else text[:width - 3] + '...'


def size_text(size):
    return '%.1f MB' % (size / 1e6) if size else '-'


def report(results, started, check=False, out=sys.stdout):
    width = max(len(r['row']) for r in results)
    line = '%%-%ds  %%-12s  %%8s  %%8s  %%5s  %%s' % width
    print(line % ('row', 'status', 'size', 'options', 'build', 'first failure line / note'),
          file=out)
    for r in results:
        note = r['line']
        if r['options']:
            note = '[%s] %s' % (r['options'], note)
        print((line % (r['row'], r['status'], size_text(r['size']),
                       size_text(r.get('options_size')),
                       '-' if r['build_lines'] is None else r['build_lines'],
                       clip(note, 160))).rstrip(), file=out)
    print(file=out)
    print('normalised in every row (its output and the text files it writes): its runs\' '
          'directories (working directory, HOME, TMPDIR, '
          'the copy of the program), the harness server\'s port, and the directory of a '
          'module\'s file (plain: the copy of the program or the interpreter\'s, '
          '/usr/lib/python3/dist-packages/...; frozen: its work directory, '
          '<tmp>/_ZOTxxxxxx/...): <dir>/ and the path below it', file=out)
    names = set(r['row'] for r in results)
    for row in table.ROWS:
        if row.name in names:
            for _, _, why in row.normalise:
                print('normalised in %s: %s' % (row.name, why), file=out)
            if row.names_only:
                print('compared by name only in %s: %s (%s)' % (
                    row.name, ' '.join(row.names_only), row.names_why), file=out)
    print(file=out)
    counts = dict((s, sum(1 for r in results if r['status'] == s)) for s in STATUSES)
    print('rows: %d; %s' % (len(results), ', '.join('%s %d' % (s, counts[s])
                                                    for s in STATUSES if counts[s])), file=out)
    if check:
        print('total: %d of %d rows run alike twice under the plain interpreter' % (
            counts['ok'], len(results) - counts['skipped']), file=out)
    else:
        print('total: %d of %d rows behave as plain with no option%s' % (
            counts['ok'], len(results) - counts['skipped'],
            ', %d more with options' % counts['needs-option'] if counts['needs-option'] else '')
            + (', %d differ by design' % counts['known'] if counts['known'] else ''), file=out)
    print('time: %d s' % (time.time() - started), file=out)


def library_dirs(python):
    """The directories of the interpreter `python`'s module search path
    (without site's additions for the user), longest first: a module's file
    below one is named by its path below it."""
    code = 'import sys; print("\\n".join(p for p in sys.path if p.startswith("/")))'
    p = subprocess.Popen([python, '-s', '-c', code], stdout=subprocess.PIPE, cwd='/')
    out = zotkit.text(p.communicate()[0])
    dirs = set(os.path.normpath(d) for d in out.splitlines() if os.path.isdir(d))
    return sorted(dirs, key=lambda d: (-len(d), d))


def selected(args):
    rows = [r for r in table.ROWS if not args.fast or r.fast]
    if args.rows:
        names = dict((r.name, r) for r in table.ROWS)
        unknown = [n for n in args.rows if n not in names]
        if unknown:
            raise SystemExit('run.py: no such row: %s' % ' '.join(unknown))
        rows = [names[n] for n in args.rows]
    return rows


def run_rows(rows, args, say):
    """The results of `rows`, in order, run `args.jobs` at a time."""
    top = tempfile.mkdtemp(prefix='zot-realworld-')
    args.cache = os.path.abspath(args.cache or os.path.join(top, 'cache'))
    args.library = library_dirs(args.python)
    empty_dir = os.path.join(top, 'empty')
    empty_file = os.path.join(top, 'empty-file')
    os.mkdir(empty_dir)
    open(empty_file, 'w').close()
    server = Server() if any(r.server for r in rows) else None
    pending = list(rows)
    results = {}
    errors = []
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not pending or errors:
                    return
                row = pending.pop(0)
            one = RowRun(row, args, top, server)
            try:
                result = one.execute(empty_dir, empty_file)
            except HarnessError as e:
                errors.append(str(e))
                return
            except Exception as e:  # a fault of the harness: say it, go on
                result = {'row': row.name, 'status': 'FAIL', 'size': None, 'build_lines': None,
                          'line': 'harness: %r' % e, 'options': '', 'seconds': 0.0}
            keep_log(args.logs, one)
            with lock:
                results[row.name] = result
                say('[%d/%d] %s: %s (%.0f s) %s' % (len(results), len(rows), row.name,
                                                    result['status'], result['seconds'],
                                                    clip(result['line'], 100)))
            remove(one.top)

    threads = [threading.Thread(target=work) for _ in range(max(1, args.jobs))]
    try:
        for t in threads:
            t.daemon = True
            t.start()
        while any(t.is_alive() for t in threads):
            time.sleep(0.5)
    finally:
        if server:
            server.close()
        remove(top)
    if errors:
        raise HarnessError('\n'.join(errors))
    return [results[r.name] for r in rows]


def keep_log(logs, one):
    if not logs:
        return
    d = os.path.join(logs, one.row.name)
    if not os.path.isdir(d):
        os.makedirs(d)
    with open(os.path.join(d, 'log.txt'), 'w') as f:
        f.write('\n'.join(one.log) + '\n')


def remove(path):
    def retry(func, name, exc_info):
        try:
            os.chmod(os.path.dirname(name), 0o700)
            func(name)
        except OSError as e:
            if e.errno != errno.ENOENT:
                raise
    if os.path.lexists(path):
        shutil.rmtree(path, onerror=retry)


def main(argv):
    args = parse_args(argv)
    if args.debs:
        print(' '.join(sorted(set(d for r in selected(args) for d in r.debs))))
        return 0
    args.zotpack = os.path.abspath(args.zotpack)
    if not os.path.isfile(args.python):
        print('run.py: %s is not installed (apt-get install python3.11)' % args.python,
              file=sys.stderr)
        return 2
    rows = selected(args)
    for given in args.options:
        name, _, options = given.partition('=')
        for i, r in enumerate(rows):
            if r.name == name:
                r.options, r.why = tuple(shlex.split(options)), 'given'
                break
        else:
            raise SystemExit('run.py: --options: no row %s selected' % name)

    def say(text):
        sys.stderr.write(text + '\n')
        sys.stderr.flush()

    signal.signal(signal.SIGTERM, on_sigterm)
    started = time.time()
    try:
        results = run_rows(rows, args, say)
    except HarnessError as e:
        say('run.py: cannot hide the installations: %s' % e)
        return 2
    except (KeyboardInterrupt, Stop):
        say('run.py: interrupted')
        return 2
    report(results, started, args.check_rows)
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1, sort_keys=True)
    ran = [r for r in results if r['status'] != 'skipped']
    return 0 if all(r['status'] in ('ok', 'needs-option', 'known') for r in ran) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
