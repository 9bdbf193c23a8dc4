#!/usr/bin/python3
"""A notification service of the tests' own on the session bus
(org.freedesktop.Notifications): prints one line per Notify call,
  notify ID REPLACES SUMMARY|BODY|ACTIONS
and on "invoke ID KEY" read from stdin emits ActionInvoked(ID, KEY)."""

import sys
import threading

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"


class Daemon:
    def __init__(self):
        self.next_id = 1
        self.connection = None

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            _, replaces, _, summary, body, actions, _, _ = params.unpack()
            ident = replaces or self.next_id
            if not replaces:
                self.next_id += 1
            print("notify %d %d %s|%s|%s" % (ident, replaces, summary, body, ",".join(actions)),
                  flush=True)
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "velqor", "1", "1.2")))
        else:
            invocation.return_value(None)

    def invoke(self, ident, key):
        self.connection.emit_signal(None, PATH, NAME, "ActionInvoked",
                                    GLib.Variant("(us)", (ident, key)))


def main():
    daemon = Daemon()
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def acquired(connection, name):
        daemon.connection = connection
        print("ready", flush=True)

    def bus(connection, name):
        connection.register_object(PATH, info, daemon.call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus, acquired,
                     lambda *a: loop.quit())

    def commands():
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "invoke":
                GLib.idle_add(daemon.invoke, int(parts[1]), parts[2])
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
