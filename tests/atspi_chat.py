#!/usr/bin/python3
"""The real programs as a screen reader reads them, over the accessibility bus.

    tests/xsession /usr/bin/python3 tests/atspi_chat.py <server> <klient>

Starts a server and a client, joins the client to the server and chats by
typing into the real windows (xdotool), and reads both windows through
AT-SPI with pyatspi, as Orca does: every control has a name, the input boxes
are named by their prompt, the status line reads as text, each log view's
text is what its log holds, line by line, and every new entry raises a
text-changed event with the new text. Debian's python3 has pyatspi.

Then a line with web addresses and things that look like them: in each log
view the addresses alone are links, children of the view with the role of
a link and the address as name, where the mouse points at them. A click and
a double click there select as in any text; Ctrl+click, and the link's
action, open the address: the programs find a stand-in xdg-open first on
their PATH (QDesktopServices runs xdg-open on a plain X session), which
records what it was given.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
try:
    import pyatspi
    from atspitree import pump, walk
except ImportError as error:
    print("atspi_chat: %s (python3-pyatspi)" % error, file=sys.stderr)
    sys.exit(77)

if shutil.which("xdotool") is None:
    print("atspi_chat: xdotool is missing", file=sys.stderr)
    sys.exit(77)

SERVER, KLIENT = sys.argv[1], sys.argv[2]
TIMEOUT = 60  # seconds for anything to show up; the sanitizer builds are slow

events = []  # (program, offset, text) of every text inserted into a log view


def fail(message):
    print("atspi_chat: FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition):
    deadline = time.monotonic() + TIMEOUT
    while True:
        pump()
        try:
            value = condition()
        except Exception:  # an object that went away meanwhile
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            fail("no " + what)
        time.sleep(0.05)


def application(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def frame(app, prefix):
    for child in app:
        if child is not None and child.name.startswith(prefix):
            return child
    return None


def find(window, role, name):
    for accessible in walk(window):
        if accessible.getRoleName() == role and accessible.name == name:
            return accessible
    return None


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def window_id(title):
    def search():
        found = subprocess.run(["xdotool", "search", "--name", title],
                               capture_output=True, text=True).stdout.split()
        return found[0] if found else None
    return wait_for("X window named " + title, search)


def type_line(window, box, text):
    """Puts a line into a window's input box and sends it with Enter.

    The box is clicked into, and once it has the focus its text is set
    through the accessibility bus, as a screen reader's user can.
    """
    xdotool("windowactivate", "--sync", window)
    xdotool("mousemove", "--window", window, "150", "240", "click", "1")
    wait_for("focus in the input box",
             lambda: box.getState().contains(pyatspi.STATE_FOCUSED))
    box.queryEditableText().setTextContents(text)
    wait_for("the line in the input box", lambda: text_of(box) == text)
    xdotool("key", "Return")


def opener(folder):
    """A stand-in xdg-open in folder that appends its arguments to a file;
    returns the environment that puts it first on PATH, and the file."""
    record = os.path.join(folder, "opened")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as stand_in:
        stand_in.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % record)
    os.chmod(script, 0o755)
    environment = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])
    return environment, record


def opened(record):
    try:
        with open(record) as lines:
            return lines.read().splitlines()
    except FileNotFoundError:
        return []


def links_of(log):
    return [child for child in (log.getChildAtIndex(i) for i in range(log.childCount))
            if child is not None and child.getRoleName() == "link"]


def check_links(program, log, text, addresses, record):
    """What a link in the log view does, by mouse and by its action."""
    links = wait_for(program + ": links in the log view",
                     lambda: links_of(log) if len(links_of(log)) == len(addresses) else None)
    names = [link.name for link in links]
    if names != [address for address, _ in addresses]:
        fail("%s: the links are %r, not %r" % (program, names, addresses))
    first, second = links
    x, y, width, height = first.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if width <= 0 or height <= 0:
        fail("%s: the link %r has no place on the screen" % (program, first.name))
    # Two points well apart, so that a click at one and a double click at
    # the other are not one triple click.
    point = (str(x + min(width // 4, 20)), str(y + height // 2))
    other = (str(x + min(3 * width // 4, 60)), str(y + height // 2))
    start = text_of(log).find(first.name)
    end = start + len(first.name)
    log_text = log.queryText()

    # A click puts the caret in the link and a double click selects in it.
    xdotool("mousemove", *point, "click", "1")
    wait_for(program + ": the caret in the link after a click",
             lambda: start <= log_text.caretOffset <= end)
    xdotool("mousemove", *other, "click", "--repeat", "2", "--delay", "80", "1")
    selected = wait_for(program + ": a selection after a double click",
                        lambda: log_text.getNSelections() > 0 and log_text.getSelection(0))
    if not (start <= selected[0] < selected[1] <= end):
        fail("%s: a double click on the link selected [%d, %d), not within [%d, %d)"
             % (program, selected[0], selected[1], start, end))

    # Ctrl+click, and the link's action, open the address; nothing else did.
    xdotool("mousemove", *point, "keydown", "ctrl", "click", "1", "keyup", "ctrl")
    wait_for(program + ": the address opened by Ctrl+click",
             lambda: opened(record) == [addresses[0][1]])
    action = second.queryAction()
    if action.nActions < 1:
        fail("%s: the link %r has no action" % (program, second.name))
    action.doAction(0)
    wait_for(program + ": the address opened by the link's action",
             lambda: opened(record) == [addresses[0][1], addresses[1][1]])
    os.remove(record)


def on_text_inserted(event):
    if event.source is not None and event.source.name == "Konversation":
        program = event.source.getApplication().name
        events.append((program, event.detail1, event.any_data))


def check_names(window, program):
    """Every control that takes input or shows text has a name."""
    named_roles = {"push button", "text", "label", "frame", "dialog"}
    for accessible in walk(window):
        role = accessible.getRoleName()
        if role in named_roles and accessible.getState().contains(pyatspi.STATE_SHOWING):
            if not accessible.name:
                fail("%s: a %s without a name" % (program, role))


def main():
    # Listening before the programs start: they learn of it when they join the bus.
    pyatspi.Registry.registerEventListener(on_text_inserted, "object:text-changed:insert")
    children = []
    folder = tempfile.TemporaryDirectory(prefix="pratlin-opener.")
    environment, record = opener(folder.name)
    try:
        children.append(subprocess.Popen([SERVER], env=environment))
        server_app = wait_for("server on the bus", lambda: application("pratlin-server"))
        server = wait_for("server window", lambda: frame(server_app, "Server - Port:"))
        port = server.name.split("Port:")[1].split(" ")[0]
        server_log = wait_for("server log view", lambda: find(server, "text", "Konversation"))

        children.append(subprocess.Popen([KLIENT], env=environment))
        klient_app = wait_for("klient on the bus", lambda: application("pratlin-klient"))
        klient = wait_for("klient window", lambda: frame(klient_app, "Klient - "))
        klient_log = wait_for("klient log view", lambda: find(klient, "text", "Konversation"))

        # What a screen reader hears of the controls.
        prompt = "Skriv text och tryck enter:"
        for window, program in ((server, "server"), (klient, "klient")):
            check_names(window, program)
            if not find(window, "text", prompt):
                fail(program + ": no input box named " + prompt)
        if not find(klient, "label", "Status: Vilar"):
            fail("klient: the status line does not read Status: Vilar")

        # Joining, through the settings dialog.
        klient_x = window_id("^Klient - ")
        xdotool("windowactivate", "--sync", klient_x)
        xdotool("key", "alt+a")
        settings = wait_for("settings dialog", lambda: frame(klient_app, "Instälningar"))
        for label in ("Användarnamn:", "Port:", "IP adress:"):
            if not find(settings, "text", label):
                fail("settings: no box named " + label)
        settings_x = window_id("^Instälningar$")
        xdotool("windowactivate", "--sync", settings_x)
        xdotool("key", "ctrl+a")
        xdotool("type", "Kalle")
        xdotool("key", "Tab", "ctrl+a")
        xdotool("type", port)
        xdotool("key", "Tab", "ctrl+a")
        xdotool("type", "127.0.0.1")
        xdotool("key", "alt+o")
        wait_for("the client connected", lambda: find(klient, "label", "Status: Ansluten"))

        server_x = window_id("^Server - Port:")
        boxes = {klient_x: find(klient, "text", prompt), server_x: find(server, "text", prompt)}
        lines = ["Hej allihopa!", "Välkommen, Kalle.", "Två åar och ett öre"]
        klient_expected = ""
        server_expected = ""
        name = None  # the client's name as the server took it
        for number, line in enumerate(lines):
            window = klient_x if number != 1 else server_x
            del events[:]
            type_line(window, boxes[window], line)
            if name is None:
                # The name as the server took it from the client's announcement.
                first = wait_for("the first entry in the server's log",
                                 lambda: text_of(server_log).split("\n")[0])
                name = first[:-len(": ")]
                if name != "Kalle":
                    fail("the server took the client's name as %r" % name)
            entry = (name if window == klient_x else "Server") + ": \n" + line + "\n"
            # The client puts each frame and a line break in front; the server
            # puts the entry in front and a line break at the very end.
            klient_expected = entry + "\n" + klient_expected
            server_expected = entry + server_expected + "\n"
            wait_for("line %d in the client's log" % (number + 1),
                     lambda: text_of(klient_log) == klient_expected)
            wait_for("line %d in the server's log" % (number + 1),
                     lambda: text_of(server_log) == server_expected)
            # Each new entry was told to the listener, with its text.
            wait_for("text events of line %d" % (number + 1),
                     lambda: ("pratlin-klient", 0, entry + "\n") in events
                     and ("pratlin-server", 0, entry) in events)

        # The text as a reader moves through it: line by line.
        text = klient_log.queryText()
        if text.characterCount != len(klient_expected):
            fail("klient: %d characters, the log holds %d" % (text.characterCount,
                                                               len(klient_expected)))
        offset = 0
        read = []
        while offset < text.characterCount:
            line, start, end = text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)
            if start != offset or end <= start:
                fail("klient: line at %d is [%d, %d)" % (offset, start, end))
            read.append(line)
            offset = end
        if "".join(read) != klient_expected:
            fail("klient: read line by line: %r" % "".join(read))
        print("atspi_chat: the logs read %d and %d characters through AT-SPI, as they hold"
              % (len(klient_expected), len(server_expected)))

        # Links, in both log views: the operator says where to look.
        said = ("Se https://exempel.se/räksmörgås (eller http://b.se/x?y=1), "
                "inte javascript:alert(1), file:///etc/passwd eller www.c.se.")
        # Each address, and what the browser is given for it.
        addresses = [("https://exempel.se/räksmörgås",
                      "https://exempel.se/r%C3%A4ksm%C3%B6rg%C3%A5s"),
                     ("http://b.se/x?y=1", "http://b.se/x?y=1")]
        type_line(server_x, boxes[server_x], said)
        for program, log, window in (("klient", klient_log, klient_x),
                                     ("server", server_log, server_x)):
            wait_for(program + ": the line with links", lambda: said in text_of(log))
            xdotool("windowactivate", "--sync", window)
            check_links(program, log, log.queryText(), addresses, record)
        print("atspi_chat: both log views open their links by Ctrl+click and by their action")
    finally:
        for child in children:
            child.terminate()
        for child in children:
            child.wait(timeout=30)
        folder.cleanup()
        pyatspi.Registry.deregisterEventListener(on_text_inserted, "object:text-changed:insert")


main()
