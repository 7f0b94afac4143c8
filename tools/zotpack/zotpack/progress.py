"""What a build tells its user while it runs.

The progress line, and the messages (say, warn) written around it.

While a build runs on a terminal for more than a second, one line on
stderr says what the build is doing and for how long ("zotpack:
compressing entries (3 s)"), rewritten in place after a carriage return
and blanked when the build ends. Messages written meanwhile (warnings)
blank it first, so they start on a line of their own. Nothing is drawn
when stdout or stderr is not a terminal, or with -q.
"""
import fcntl
import os
import struct
import sys
import termios
import threading
import time

DELAY = 1.0     # seconds before the line first appears
INTERVAL = 0.2  # seconds between redraws

# The progress line (a Progress) while one is shown: messages blank it
# first.
status_line = None


def say(msg):
    """Writes "zotpack: MSG" on stderr, on a line of its own."""
    line = 'zotpack: %s\n' % msg
    if status_line is not None:
        status_line.message(line)
    else:
        sys.stderr.write(line)


def warn(msg):
    """Writes "zotpack: warning: MSG" on stderr."""
    say('warning: ' + msg)


def is_terminal(stream):
    """Whether `stream` writes to a terminal."""
    try:
        return os.isatty(stream.fileno())
    except (AttributeError, ValueError, IOError, OSError):
        return False


def columns(stream):
    """The width of the terminal `stream` writes to (80 when unknown)."""
    try:
        rows, cols = struct.unpack('hh', fcntl.ioctl(stream.fileno(), termios.TIOCGWINSZ, b'1234'))
    except (AttributeError, ValueError, IOError, OSError, struct.error):
        cols = 0
    return cols if cols > 0 else 80


class Progress(object):
    """The line on `stream`; `clock` gives seconds. tick() draws it when
    due; the thread of start() ticks every INTERVAL."""

    def __init__(self, stream, clock=time.time):
        self.stream = stream
        self.clock = clock
        self.began = clock()
        self.text = 'building'
        self.shown = ''  # what the terminal shows of the line now
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = None

    def stage(self, text):
        """Names what the build does now; the next tick draws it."""
        self.text = text

    def line(self):
        """The line as drawn now, cut to the terminal's width."""
        text = 'zotpack: %s (%d s)' % (self.text, int(self.clock() - self.began))
        return text[:columns(self.stream) - 1]

    def _blank(self):
        if self.shown:
            self.stream.write('\r%s\r' % (' ' * len(self.shown)))
            self.shown = ''

    def tick(self):
        """Draws the line when it is due and differs from what is shown."""
        with self.lock:
            if self.clock() - self.began < DELAY:
                return
            text = self.line()
            if text != self.shown:
                self.stream.write('\r' + text + ' ' * (len(self.shown) - len(text)))
                self.shown = text
                self.stream.flush()

    def message(self, text):
        """Writes `text` (whole lines) with the line blanked first; the next
        tick draws it again."""
        with self.lock:
            self._blank()
            self.stream.write(text)
            self.stream.flush()

    def start(self):
        """Starts the thread that ticks every INTERVAL."""
        def run():
            while not self.done.wait(INTERVAL):
                self.tick()
        self.thread = threading.Thread(target=run, name='zotpack-progress')
        self.thread.daemon = True
        self.thread.start()

    def stop(self):
        """Stops the thread and blanks the line."""
        self.done.set()
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        with self.lock:
            self._blank()
            self.stream.flush()


def finish():
    """Blanks the line for good, before the build's summary."""
    global status_line
    if status_line is not None:
        status_line.stop()
        status_line = None


def for_terminal(quiet):
    """The progress line of a build whose output goes to this process's
    stdout and stderr: a Progress on stderr when both are terminals and
    `quiet` is false, else None."""
    if not quiet and is_terminal(sys.stdout) and is_terminal(sys.stderr):
        return Progress(sys.stderr)
    return None


class shown(object):
    """`with shown(line):` runs a build with the Progress `line` (or
    none, for None) drawn and named in messages; the line is blanked on
    the way out."""

    def __init__(self, line):
        self.line = line

    def __enter__(self):
        global status_line
        if self.line is not None:
            status_line = self.line
            self.line.start()
        return self.line

    def __exit__(self, *exc):
        finish()
        return False


def stage(text):
    """Names what the build does now, on the line if there is one."""
    if status_line is not None:
        status_line.stage(text)
