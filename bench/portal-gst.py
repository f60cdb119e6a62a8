#!/usr/bin/python3
"""Opens a portal screen cast of the monitor (xdg-desktop-portal, no dialog
on the harness's stack), then runs the command line given after "--" with
the PipeWire remote's descriptor and the node id put in for the words FD and
NODE, writes the command's pid to the file named by the first argument, and
waits for it (a yardstick's video source on the portal stack). Its exit
status is the command's.

  portal-gst.py PIDFILE -- gst-launch-1.0 pipewiresrc fd=FD path=NODE ! ...
"""
import os
import subprocess
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
screencast = dbus.Interface(portal, "org.freedesktop.portal.ScreenCast")
sender = bus.get_unique_name()[1:].replace(".", "_")
counter = [0]


def call(method, *args):
    """Calls a request-style method and returns its Response results."""
    counter[0] += 1
    token = "zelbench%d" % counter[0]
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    loop = GLib.MainLoop()
    answer = {}

    def on_response(code, results):
        answer["code"] = int(code)
        answer["results"] = results
        loop.quit()

    match = bus.add_signal_receiver(on_response, signal_name="Response",
                                    dbus_interface="org.freedesktop.portal.Request", path=path)
    options = args[-1]
    options["handle_token"] = token
    method(*args)
    loop.run()
    match.remove()
    if answer["code"] != 0:
        sys.exit("portal request failed with code %d" % answer["code"])
    return answer["results"]


session = call(screencast.CreateSession, dbus.Dictionary({"session_handle_token": "zelbench"}, signature="sv"))
handle = dbus.ObjectPath(session["session_handle"])
call(screencast.SelectSources, handle, dbus.Dictionary({"types": dbus.UInt32(1), "cursor_mode": dbus.UInt32(2)},
                                                         signature="sv"))
started = call(screencast.Start, handle, "", dbus.Dictionary({}, signature="sv"))
node = int(started["streams"][0][0])
fd = screencast.OpenPipeWireRemote(handle, dbus.Dictionary({}, signature="sv")).take()

argv = sys.argv[sys.argv.index("--") + 1:]
argv = [word.replace("FD", str(fd)).replace("NODE", str(node)) for word in argv]
child = subprocess.Popen(argv, pass_fds=(fd,))
with open(sys.argv[1], "w") as f:
    f.write("%d\n" % child.pid)
sys.exit(child.wait())
