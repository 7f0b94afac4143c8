# How a frozen program's run ends when a signal ends the program, against
# the same program under the plain interpreter: `zotpack_ending_test.py
# GROUP` runs a group, under python2.7 or a 3.x, which freezes for itself.
#
# EndingTests freezes one program as one file and with --cache (which runs
# in place) and runs it with the installation hidden: the program is
# killed by another process; a core-dumping signal ends it under an
# unlimited core size; ^C is typed at a terminal while a shell loop runs
# it. What the caller of the frozen program sees (the wait status, what the
# shell's loop does next) is what it sees of the plain interpreter, and the
# run leaves nothing in its temporary base.
import os
import pty
import re
import resource
import signal
import subprocess
import sys

from zotkit import PY3, PYTHON, Fixture, hidden, main, write

# Says which run it is and its process, then waits in the first run of a
# loop and ends at once in the others.
PROGRAM = '''
    import os
    import sys
    import time

    sys.stdout.write('start %s %d\\n' % (sys.argv[1], os.getpid()))
    sys.stdout.flush()
    if sys.argv[1] == 'a':
        time.sleep(120)
'''

# The loop a user types: every argument, then a word once the loop is done.
LOOP = 'for f in a b c; do "$@" "$f"; echo "rc=$?"; done; echo finished'

# What a shell leaves a program it starts: the signals the tests send at
# their default disposition, whatever the test runner inherited (a
# background job ignores SIGINT and SIGQUIT).
SENT = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)


def default_signals():
    for signum in SENT:
        signal.signal(signum, signal.SIG_DFL)


def unlimited_core():
    default_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def cores(d):
    """The names in `d`, a process number in them as N (core.PID), each
    file removed."""
    names = []
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
        names.append(re.sub(r'\d+', 'N', name))
    return sorted(names)


class EndingTests(Fixture):
    """A signal that ends the program ends its run, frozen as plain."""

    python = sys.executable if PY3 else None

    @classmethod
    def prepare(cls):
        cls.script = os.path.join(cls.tmp, 'src', 'prog.py')
        write(cls.script, PROGRAM)
        cls.forms = []
        for name, options in (('onefile', []), ('cache', ['--cache'])):
            exe = os.path.join(cls.tmp, name, 'prog')
            cls.freeze('-q', '-o', exe, *(options + [cls.script]))
            cls.forms.append((name, exe))

    def setUp(self):
        # The runs' temporary base, which must be empty after each.
        self.base = os.path.join(self.tmp, 'base-' + self._testMethodName)
        os.mkdir(self.base)
        self.env = dict(os.environ, TMPDIR=self.base)

    def plain(self):
        return [self.python or PYTHON, self.script]

    def frozen(self, exe):
        return hidden(self.empty, self.hidden_prefix()) + [exe]

    def ended(self, argv, signum, cwd, preexec):
        """The raw wait status of `argv` run with 'a' in `cwd`, whose
        program `signum` ends once it has started (the launcher is the
        process started: unshare and sh execute it in their own)."""
        p = subprocess.Popen(argv + ['a'], cwd=cwd, env=self.env, stdout=subprocess.PIPE,
                             preexec_fn=preexec)
        line = p.stdout.readline().decode('utf-8')
        started = re.match(r'start a (\d+)\n$', line)
        if started:
            os.kill(int(started.group(1)), signum)
        p.stdout.read()
        p.stdout.close()
        _, status = os.waitpid(p.pid, 0)
        p.returncode = status
        self.assertTrue(started, 'the program did not start: %r' % line)
        self.assertEqual(os.listdir(self.base), [], 'left in the temporary base')
        return status

    def test_program_ended_by_a_signal(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            expected = self.ended(self.plain(), signum, self.elsewhere, default_signals)
            for name, exe in self.forms:
                got = self.ended(self.frozen(exe), signum, self.elsewhere, default_signals)
                self.assertEqual(got, expected, (name, signum))

    def test_core_dumped_by_the_program_alone(self):
        # The program dumps its core as it does under the interpreter; the
        # launcher, which only passes on how it ended, dumps none of its
        # own (the shell shows no "core dumped" for it).
        plain_dir = os.path.join(self.tmp, 'core-plain')
        os.mkdir(plain_dir)
        expected = self.ended(self.plain(), signal.SIGQUIT, plain_dir, unlimited_core)
        self.assertTrue(os.WIFSIGNALED(expected), expected)
        self.assertEqual(os.WTERMSIG(expected), signal.SIGQUIT)
        expected_cores = cores(plain_dir)
        for name, exe in self.forms:
            d = os.path.join(self.tmp, 'core-' + name)
            os.mkdir(d)
            got = self.ended(self.frozen(exe), signal.SIGQUIT, d, unlimited_core)
            self.assertTrue(os.WIFSIGNALED(got), (name, got))
            self.assertEqual(os.WTERMSIG(got), signal.SIGQUIT, name)
            self.assertEqual(cores(d), expected_cores, name)
            if name == 'onefile':
                self.assertFalse(os.WCOREDUMP(got), 'the launcher dumped a core')
            else:
                self.assertEqual(os.WCOREDUMP(got), os.WCOREDUMP(expected), name)

    def loop_at_a_terminal(self, argv):
        """(wait status, the loop's lines) of the shell loop over `argv` on a
        terminal of its own, where ^C is typed once the first run started."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                default_signals()
                os.chdir(self.elsewhere)
                os.execve('/bin/sh', ['sh', '-c', 'exec "$@"', 'sh'] + argv, self.env)
            finally:
                os._exit(127)
        out = b''
        typed = False
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal's last process ended
                break
            if not data:
                break
            out += data
            if not typed and re.search(br'start a \d+\r\n', out):
                os.write(master, b'\x03')
                typed = True
        os.close(master)
        _, status = os.waitpid(pid, 0)
        self.assertTrue(typed, out)
        self.assertEqual(os.listdir(self.base), [], 'left in the temporary base')
        lines = re.findall(r'^(start \w|rc=\d+|finished)', out.decode('utf-8', 'replace'), re.M)
        return status, lines

    def test_interrupt_key_in_a_shell_loop(self):
        # bash goes on with its loop after a program that handled ^C
        # itself (it exited), and stops after one that ^C ended.
        loop = ['bash', '-c', LOOP, 'bash']
        expected = self.loop_at_a_terminal(loop + self.plain())
        for name, exe in self.forms:
            got = self.loop_at_a_terminal(self.frozen(exe)[:-1] + loop + [exe])
            self.assertEqual(got, expected, name)


if __name__ == '__main__':
    main()
