#!/usr/bin/env python3
"""A full-screen GTK 3 window on the Wayland display that fills itself with a
colour and prints, one line each on stdout, what reaches it:
  ready
  motion X Y
  button press|release|double BUTTON X Y
  scroll up|down|left|right|smooth DX DY
  key press|release KEYVAL_NAME STATE
  text TEXT                      (the entry's whole text after each change, as JSON)
  clipboard TEXT|none            (answer to "read" on stdin, as JSON)
Commands on stdin, one a line: "copy <JSON text>" puts the text on the
clipboard; "read" reads the clipboard's text; "colour RRGGBB" repaints;
"animate FPS" repaints the whole window in a new colour FPS times a second
(0 stops). The window fills the primary monitor, or the one holding layout
point X,Y when given; "monitor X Y WIDTH HEIGHT" says which, before "ready".
Positions are the window's own (its monitor's from its top-left corner).
Usage: wayland_probe.py [RRGGBB [X,Y]]"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


class Probe:
    def __init__(self, colour, at):
        # A blinking text cursor would repaint the window twice a second.
        Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
        self.colour = colour
        self.animation = None
        self.step = 0
        self.window = Gtk.Window(title="wayland-probe")
        self.window.connect("destroy", Gtk.main_quit)
        self.window.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
                               Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK |
                               Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.KEY_PRESS_MASK |
                               Gdk.EventMask.KEY_RELEASE_MASK)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.entry = Gtk.Entry()
        self.entry.connect("changed", lambda e: say("text", json.dumps(e.get_text())))
        box.pack_start(self.entry, False, False, 0)
        self.area = Gtk.DrawingArea()
        self.area.connect("draw", self.draw)
        box.pack_start(self.area, True, True, 0)
        self.window.add(box)
        self.window.connect("motion-notify-event", self.motion)
        self.window.connect("button-press-event", self.button)
        self.window.connect("button-release-event", self.button)
        self.window.connect("scroll-event", self.scroll)
        self.window.connect("key-press-event", self.key)
        self.window.connect("key-release-event", self.key)
        self.window.connect("draw", self.draw)
        # Without a window manager (Xvfb) full screen is only asked for: the size too.
        display = Gdk.Display.get_default()
        if at:
            monitor = display.get_monitor_at_point(*at)
        else:
            monitor = display.get_primary_monitor() or display.get_monitor(0)
        area = monitor.get_geometry()
        say("monitor", area.x, area.y, area.width, area.height)
        self.window.set_default_size(area.width, area.height)
        self.window.move(area.x, area.y)
        if at:
            index = next(i for i in range(display.get_n_monitors())
                         if display.get_monitor(i) == monitor)
            self.window.fullscreen_on_monitor(self.window.get_screen(), index)
        else:
            self.window.fullscreen()
        self.window.show_all()
        self.entry.grab_focus()
        self.clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.command)
        GLib.timeout_add(300, self.ready)

    def ready(self):
        say("ready")
        return False

    def draw(self, widget, cr):
        r, g, b = (int(self.colour[i:i + 2], 16) / 255.0 for i in (0, 2, 4))
        cr.set_source_rgb(r, g, b)
        cr.paint()
        return False

    def motion(self, _w, event):
        say("motion", int(event.x_root), int(event.y_root))

    def button(self, _w, event):
        kind = {Gdk.EventType.BUTTON_PRESS: "press", Gdk.EventType.BUTTON_RELEASE: "release",
                Gdk.EventType._2BUTTON_PRESS: "double"}.get(event.type)
        if kind:
            say("button", kind, event.button, int(event.x_root), int(event.y_root))
        return False

    def scroll(self, _w, event):
        names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                 Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
        if event.direction == Gdk.ScrollDirection.SMOOTH:
            say("scroll smooth", event.delta_x, event.delta_y)
        else:
            say("scroll", names.get(event.direction, "?"), 0, 0)
        return True

    def key(self, _w, event):
        kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
        state = event.state & (Gdk.ModifierType.SHIFT_MASK | Gdk.ModifierType.CONTROL_MASK |
                               Gdk.ModifierType.MOD1_MASK | Gdk.ModifierType.SUPER_MASK)
        say("key", kind, Gdk.keyval_name(event.keyval), int(state))
        return False

    def command(self, channel, condition):
        if condition & GLib.IOCondition.HUP:
            Gtk.main_quit()
            return False
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        word, _, rest = line.strip().partition(" ")
        if word == "copy":
            self.clipboard.set_text(json.loads(rest), -1)
            self.clipboard.store()
            say("copied")
        elif word == "read":
            self.clipboard.request_text(
                lambda _c, text: say("clipboard", json.dumps(text) if text is not None else "none"))
        elif word == "colour":
            self.repaint(rest)
        elif word == "animate":
            if self.animation:
                GLib.source_remove(self.animation)
                self.animation = None
            fps = int(rest)
            if fps > 0:
                self.animation = GLib.timeout_add(max(1, 1000 // fps), self.next_colour)
        return True

    def repaint(self, colour):
        self.colour = colour
        self.window.queue_draw()
        self.area.queue_draw()

    def next_colour(self):
        self.step += 1
        self.repaint("%02x%02x%02x" % ((self.step * 7) % 256, (self.step * 13) % 256,
                                       (self.step * 29) % 256))
        return True


def main():
    at = tuple(int(v) for v in sys.argv[2].split(",")) if len(sys.argv) > 2 else None
    Probe(sys.argv[1] if len(sys.argv) > 1 else "20a040", at)
    Gtk.main()


if __name__ == "__main__":
    main()
