#!/usr/bin/python3
"""The real programs as a screen reader reads them, over the accessibility bus.

    tests/xsession /usr/bin/python3 tests/atspi_chat.py <server> <klient>

Starts a server and a client, joins the client to the server and chats by
typing into the real windows (xdotool), and reads both windows through
AT-SPI with pyatspi, as Orca does: every control has a name, the input boxes
are named by their prompt, the status line reads as text, each log view's
text is what its log holds, line by line, and every new entry raises a
text-changed event with the new text. Debian's python3 has pyatspi.
"""

import shutil
import subprocess
import sys
import time

try:
    import pyatspi
    from gi.repository import GLib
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


def pump():
    """Lets the bus deliver what waits, events included."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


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


def walk(accessible):
    yield accessible
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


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
    try:
        children.append(subprocess.Popen([SERVER]))
        server_app = wait_for("server on the bus", lambda: application("pratlin-server"))
        server = wait_for("server window", lambda: frame(server_app, "Server - Port:"))
        port = server.name.split("Port:")[1].split(" ")[0]
        server_log = wait_for("server log view", lambda: find(server, "text", "Konversation"))

        children.append(subprocess.Popen([KLIENT]))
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
    finally:
        for child in children:
            child.terminate()
        for child in children:
            child.wait(timeout=30)
        pyatspi.Registry.deregisterEventListener(on_text_inserted, "object:text-changed:insert")


main()
