#!/usr/bin/python3
"""A GTK window over the whole screen for the cursor-shape test: a text entry
in the upper half and a button in the lower half, or only the one widget the
third argument names ("entry" or "button"), filling the window. Prints the
screen position of the centre of each ("entry X Y", "button X Y"), then
"ready". With VQ_FULLSCREEN=1 it also asks for full screen (a Wayland
compositor places a window where it likes). Usage: atspi_window.py WIDTH HEIGHT
[entry|button]"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

width, height = int(sys.argv[1]), int(sys.argv[2])
only = sys.argv[3] if len(sys.argv) > 3 else None
window = Gtk.Window(title="velqor cursor test")
window.set_decorated(False)
window.move(0, 0)
window.set_default_size(width, height)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, homogeneous=True)
widgets = {"entry": Gtk.Entry(), "button": Gtk.Button(label="press")}
if only:
    widgets = {only: widgets[only]}
for widget in widgets.values():
    box.pack_start(widget, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
if os.environ.get("VQ_FULLSCREEN") == "1":
    window.fullscreen()
window.show_all()


def report():
    for name, widget in widgets.items():
        a = widget.get_allocation()
        _, ox, oy = window.get_window().get_origin()
        print("%s %d %d" % (name, ox + a.x + a.width // 2, oy + a.y + a.height // 2), flush=True)
    print("ready", flush=True)
    return False


GLib.timeout_add(1000, report)
Gtk.main()
