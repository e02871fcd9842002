#!/usr/bin/python3
"""Reads a program's status line as a screen reader does, over the
accessibility bus (pyatspi, Debian's python3), and waits until it says what
is expected.

    statusline.py PID EXPECTED [SECONDS]
    statusline.py PID

Exits 0 once the status line of the program with process id PID reads
EXPECTED ("Status: ..."), else 1 after SECONDS (30 unless given), printing
what it read last. Without EXPECTED, prints what the status line reads now
(within a few seconds) and exits 0, or 1 if it found none. Runs under
tests/xsession, which brings the bus.
"""

import sys
import time

try:
    from atspitree import application, pump, walk
except ImportError as error:
    print("statusline: %s (python3-pyatspi)" % error, file=sys.stderr)
    sys.exit(2)


def status_of(pid):
    app = application(pid)
    for accessible in walk(app) if app is not None else ():
        if accessible.getRoleName() == "label" and accessible.name.startswith("Status: "):
            return accessible.name
    return None


def main():
    pid = int(sys.argv[1])
    expected = sys.argv[2] if len(sys.argv) > 2 else None
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else (30 if expected else 5)
    deadline = time.monotonic() + seconds
    last = None
    while True:
        pump()
        try:
            last = status_of(pid)
        except Exception:  # an object that went away meanwhile
            last = None
        if last is not None and expected in (None, last):
            print(last)
            return 0
        if time.monotonic() > deadline:
            if expected is None:
                print("statusline: process %d shows no status line" % pid, file=sys.stderr)
                return 1
            print("statusline: the status line of process %d read %r, not %r"
                  % (pid, last, expected), file=sys.stderr)
            return 1
        time.sleep(0.1)


sys.exit(main())
