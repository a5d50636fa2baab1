"""How the command's Python helpers (command, report_command) stop on SIGINT, SIGTERM and SIGHUP.

run(work) installs the handlers and runs the helper's work. The first such signal raises Stopped
on the main thread, wherever it is, so that the `except` and `finally` blocks on the way out remove
what was being written; later ones are ignored, so that this removal is not cut short in turn
(Ctrl-C reaches a helper twice: from the terminal, and forwarded by the command). Inside held(),
the first signal waits until the block has ended: a temporary file and the code that removes it
come into being together. The helper then ends by that signal.

Without the handlers (tarnwick's functions called from a program of one's own) held() changes
nothing."""

import contextlib
import os
import signal
import threading

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


_held = 0         # depth of held() blocks (on the main thread)
_came = None      # the first signal, once one came
_pending = False  # it came inside held() and has not been raised yet


def _stop(signum, frame):
    global _came, _pending
    if _came is not None:
        return
    _came = signum
    if _held:
        _pending = True
    else:
        raise Stopped(signum)


def install():
    for signum in SIGNALS:
        signal.signal(signum, _stop)


@contextlib.contextmanager
def held():
    """Holds back Stopped until the block has ended (handlers run on the main thread only, so
    elsewhere nothing is interrupted by them anyway)."""
    global _held, _pending
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _held += 1
    try:
        yield
    finally:
        _held -= 1
        if not _held and _pending:  # before any failure of the block: the signal ends the helper
            _pending = False
            raise Stopped(_came)


def exit_by(signum):
    """Ends this process by the signal, as if its default action had been taken."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def run(work):
    """Runs work() with the handlers installed; a stop ends the process by its signal. (Installed
    inside the `try`: a stop that comes once they are there is always handled here.)"""
    try:
        install()
        work()
    except Stopped as stopped:
        exit_by(stopped.signum)
