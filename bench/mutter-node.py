#!/usr/bin/python3
"""Opens a Mutter screen cast of the first monitor, prints its PipeWire node
id and keeps the session until stdin closes (a yardstick's video source)."""
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
screencast = dbus.Interface(bus.get_object("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast"),
                            "org.gnome.Mutter.ScreenCast")
session_path = screencast.CreateSession(dbus.Dictionary({}, signature="sv"))
session = dbus.Interface(bus.get_object("org.gnome.Mutter.ScreenCast", session_path),
                         "org.gnome.Mutter.ScreenCast.Session")
stream_path = session.RecordMonitor("Meta-0", dbus.Dictionary({"cursor-mode": dbus.UInt32(1)}, signature="sv"))
loop = GLib.MainLoop()


def on_added(node_id):
    print(int(node_id), flush=True)


bus.add_signal_receiver(on_added, signal_name="PipeWireStreamAdded",
                        dbus_interface="org.gnome.Mutter.ScreenCast.Stream", path=stream_path)
session.Start()
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *a: loop.quit())
loop.run()
session.Stop()
