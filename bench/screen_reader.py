#!/usr/bin/python3
# Reads a program's windows through AT-SPI as a screen reader does, until it
# is ended: it listens to the events Orca listens to (focus, states, names,
# texts, children), and four times a second it walks every window of the
# program named on the command line, reading each object's name, role,
# states, description, text and value, as Orca does when it speaks a
# window or a progress row.  Prints, when it ends, how many events came and
# the most objects one walk read.
#
#   screen_reader.py PROGRAM_NAME
import signal
import sys

import pyatspi
from gi.repository import GLib

program_name = sys.argv[1]
events = 0
most_read = 0


def on_event(event):
    global events
    events += 1
    # Orca asks the source of each event for its name and role at once.
    try:
        event.source.name
        event.source.getRole()
    except Exception:
        pass


def read(accessible, depth=0):
    count = 1
    try:
        accessible.name
        accessible.description
        accessible.getRole()
        accessible.getState().getStates()
        text = accessible.queryText()
        text.getText(0, text.characterCount)
    except NotImplementedError:
        pass
    except Exception:
        return count
    try:
        value = accessible.queryValue()
        value.currentValue
    except Exception:
        pass
    if depth > 60:
        return count
    for child in accessible:
        if child is not None:
            count += read(child, depth + 1)
    return count


def walk():
    global most_read
    desktop = pyatspi.Registry.getDesktop(0)
    count = 0
    for application in desktop:
        try:
            if application is not None and application.name == program_name:
                count += read(application)
        except Exception:
            pass
    most_read = max(most_read, count)
    return True


def stop(*_):
    pyatspi.Registry.stop()


for kind in ("focus:", "object:state-changed", "object:property-change", "object:text-changed",
             "object:children-changed", "object:value-changed", "window:activate"):
    pyatspi.Registry.registerEventListener(on_event, kind)
GLib.timeout_add(250, walk)
signal.signal(signal.SIGTERM, stop)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
pyatspi.Registry.start()
print(f"screen_reader: {events} events, at most {most_read} objects in one walk", file=sys.stderr)
