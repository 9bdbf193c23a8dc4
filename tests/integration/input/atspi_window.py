#!/usr/bin/python3
"""A GTK window over the whole screen for the cursor-shape test: a text entry
in the upper half and a button in the lower half. Prints the screen position
of the centre of each ("entry X Y", "button X Y"), then "ready"."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

width, height = int(sys.argv[1]), int(sys.argv[2])
window = Gtk.Window(title="velqor cursor test")
window.set_decorated(False)
window.move(0, 0)
window.set_default_size(width, height)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, homogeneous=True)
entry = Gtk.Entry()
button = Gtk.Button(label="press")
box.pack_start(entry, True, True, 0)
box.pack_start(button, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def report():
    for name, widget in (("entry", entry), ("button", button)):
        a = widget.get_allocation()
        _, ox, oy = window.get_window().get_origin()
        print("%s %d %d" % (name, ox + a.x + a.width // 2, oy + a.y + a.height // 2), flush=True)
    print("ready", flush=True)
    return False


GLib.timeout_add(1000, report)
Gtk.main()
