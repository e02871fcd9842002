#!/usr/bin/python3
"""Waits until a program shows a state, as a screen reader reads it over the
accessibility bus (pyatspi, Debian's python3).

    desktopstate.py PID active [SECONDS]
    desktopstate.py PID inactive [SECONDS]
    desktopstate.py PID shows TEXT [SECONDS]
    desktopstate.py PID holds COUNT [SECONDS]

active: one of the program's windows is the active window, as the program
itself sees it; inactive: none is (the toolkit tells its windows' state
a moment after the window manager has moved the focus). shows: the log view
("Konversation") holds TEXT. holds: the input box ("Skriv text och tryck
enter:") holds COUNT characters. Exits 0 once it is so, else 1 after SECONDS
(30 unless given), printing what it saw last. Runs under tests/xsession.
"""

import sys
import time

try:
    import pyatspi
    from atspitree import application, pump, walk
except ImportError as error:
    print("desktopstate: %s (python3-pyatspi)" % error, file=sys.stderr)
    sys.exit(2)


def active(app):
    return any(window is not None and window.getState().contains(pyatspi.STATE_ACTIVE)
               for window in app)


def log_text(app):
    for accessible in walk(app):
        if accessible.getRoleName() == "text" and accessible.name == "Konversation":
            text = accessible.queryText()
            return text.getText(0, text.characterCount)
    return None


def typed_count(app):
    for accessible in walk(app):
        if accessible.getRoleName() == "text" and accessible.name == "Skriv text och tryck enter:":
            return accessible.queryText().characterCount
    return None


def main():
    pid, what = int(sys.argv[1]), sys.argv[2]
    wanted = sys.argv[3] if what in ("shows", "holds") else None
    rest = sys.argv[4:] if what in ("shows", "holds") else sys.argv[3:]
    deadline = time.monotonic() + (float(rest[0]) if rest else 30)
    seen = None
    while True:
        pump()
        try:
            app = application(pid)
            if app is not None:
                if what == "shows":
                    seen = log_text(app)
                    if seen is not None and wanted in seen:
                        return 0
                elif what == "holds":
                    seen = typed_count(app)
                    if seen == int(wanted):
                        return 0
                else:
                    seen = "active" if active(app) else "inactive"
                    if seen == what:
                        return 0
        except Exception:  # an object that went away meanwhile
            seen = None
        if time.monotonic() > deadline:
            print("desktopstate: process %d: %r, not %s %r" % (pid, seen, what, wanted or ""),
                  file=sys.stderr)
            return 1
        time.sleep(0.1)


sys.exit(main())
