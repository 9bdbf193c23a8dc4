#!/usr/bin/python3
"""Reads and presses the dialogs of a running application over AT-SPI, as a
screen reader would: what the user sees, not what the program meant to show.
  dialog_probe.py APP show            prints each open dialog of APP as one JSON
                                      line: {"texts": [labels...], "buttons": [...]}
  dialog_probe.py APP press BUTTON    clicks BUTTON in APP's open dialog; exit 1
                                      when no dialog shows such a button
Needs DBUS_SESSION_BUS_ADDRESS with an accessibility bus behind it."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


def application(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def descendants(node, depth=0):
    # Bounded: a broken tree must not make the probe run forever.
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from descendants(node.get_child_at_index(i), depth + 1)


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING)


def dialogs(app):
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        if window is not None and window.get_role() in DIALOG_ROLES and showing(window):
            yield window


def describe(dialog):
    texts, buttons = [], []
    for node in descendants(dialog):
        role = node.get_role()
        if role == Atspi.Role.LABEL and showing(node):
            texts.append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON and showing(node):
            buttons.append(node.get_name())
    return {"texts": texts, "buttons": buttons}


def press(app, title):
    for dialog in dialogs(app):
        for node in descendants(dialog):
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == title:
                return Atspi.Action.do_action(node, 0)
    return False


def main(args):
    app = application(args[0])
    if args[1] == "show":
        for dialog in dialogs(app) if app else []:
            print(json.dumps(describe(dialog), ensure_ascii=False))
        return 0
    if args[1] == "press" and len(args) == 3:
        return 0 if app and press(app, args[2]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
