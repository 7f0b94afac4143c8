# The progress line: while a build runs on a terminal for more than a
# second, one line on stderr says what the build is doing and for how
# long ("zotpack: compressing entries (3 s)"), rewritten in place after a
# carriage return and blanked when the build ends. Messages written
# meanwhile (warnings) blank it first, so they start on a line of their
# own. Nothing is drawn when stdout or stderr is not a terminal, or with
# -q.
import fcntl
import os
import struct
import sys
import termios
import threading
import time

import zotpack

DELAY = 1.0     # seconds before the line first appears
INTERVAL = 0.2  # seconds between redraws


def is_terminal(stream):
    try:
        return os.isatty(stream.fileno())
    except (AttributeError, ValueError, IOError, OSError):
        return False


def columns(stream):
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
        self.text = text

    def line(self):
        text = 'zotpack: %s (%d s)' % (self.text, int(self.clock() - self.began))
        return text[:columns(self.stream) - 1]

    def _blank(self):
        if self.shown:
            self.stream.write('\r%s\r' % (' ' * len(self.shown)))
            self.shown = ''

    def tick(self):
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
        def run():
            while not self.done.wait(INTERVAL):
                self.tick()
        self.thread = threading.Thread(target=run, name='zotpack-progress')
        self.thread.daemon = True
        self.thread.start()

    def stop(self):
        self.done.set()
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        with self.lock:
            self._blank()
            self.stream.flush()


def finish():
    """Blanks the line for good, before the build's summary."""
    if zotpack.status_line is not None:
        zotpack.status_line.stop()
        zotpack.status_line = None


class shown(object):
    """`with shown(quiet):` runs a build with the progress line, when
    stdout and stderr are terminals and `quiet` is false."""

    def __init__(self, quiet):
        self.progress = None
        if not quiet and is_terminal(sys.stdout) and is_terminal(sys.stderr):
            self.progress = Progress(sys.stderr)

    def __enter__(self):
        if self.progress is not None:
            zotpack.status_line = self.progress
            self.progress.start()
        return self.progress

    def __exit__(self, *exc):
        finish()
        return False


def stage(text):
    """Names what the build does now, on the line if there is one."""
    if zotpack.status_line is not None:
        zotpack.status_line.stage(text)
