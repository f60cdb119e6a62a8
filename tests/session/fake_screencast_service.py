#!/usr/bin/python3
"""A stand-in for the desktop portal's and Mutter's screen-cast services on a
private session bus, for the answers the real services never give.

It owns org.freedesktop.portal.Desktop, org.gnome.Mutter.ScreenCast,
org.gnome.Mutter.DisplayConfig and org.zel.FakeScreenCast. The tests steer it
through org.zel.FakeScreenCast on any path:
  Configure(s json)  replaces the behaviour (see DEFAULTS) and forgets calls;
  Calls() -> s json  every call received so far, with its arguments;
  EmitClosed(s json) {"path": a session path, "spoof": bool}: the session's
                     Closed signal, from the service or (spoof) from another
                     connection.
"""

import copy
import json
import os
import socket
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

CONTROL = "org.zel.FakeScreenCast"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER = "org.gnome.Mutter.ScreenCast"
DISPLAY_CONFIG = "org.gnome.Mutter.DisplayConfig"
PROPERTIES = "org.freedesktop.DBus.Properties"

# Per portal request (CreateSession, SelectSources, Start):
#   code:    response code
#   timing:  the Response "after" the method reply, "before" it, or "never";
#            "unanswered": not even the method call is answered
#   body:    "ua{sv}" or "s" (a Response the client cannot read)
#   path:    "predicted" or "other": the request path the reply returns
#   emit_on: "predicted" or "returned": where the Response is sent
#   spoof_code: a Response with this code sent first from another connection
# Start alone:
#   close_on_refusal: with a non-zero code, close the session as the real
#            portal does (its Closed signal right after the Response; a later
#            Close of it is an error)
DEFAULTS = {
    "portal": {
        "screencast": True,
        "version": 4,
        # OpenPipeWireRemote hands out /dev/null ("null") or a connection to
        # the PipeWire daemon of $XDG_RUNTIME_DIR ("daemon").
        "pipewire_remote": "null",
        "CreateSession": {"code": 0, "timing": "after", "body": "ua{sv}", "path": "predicted",
                          "emit_on": "predicted", "session_handle": "s", "spoof_code": None},
        "SelectSources": {"code": 0, "timing": "after", "body": "ua{sv}", "path": "predicted",
                          "emit_on": "predicted", "spoof_code": None},
        "Start": {"code": 0, "timing": "after", "body": "ua{sv}", "path": "predicted",
                  "emit_on": "predicted", "spoof_code": None, "close_on_refusal": False,
                  "streams": [{"node_id": 42, "source_type": 1, "position": [0, 0], "size": [1280, 720]}],
                  "restore_token": "7a1f3c1e-5b0b-4a57-9d3c-1f2e3d4c5b6a"},
    },
    "mutter": {
        "screencast": True,
        "version": 4,
        "version_type": "i",
        "monitors": ["Meta-0"],
        "stream_added": {"timing": "after", "node_id": 77, "body": "u"},
        "parameters": {"position": [0, 0], "size": [1280, 720], "output-name": "Meta-0"},
    },
}


def plain(value):
    """D-Bus values as JSON-friendly Python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, int):
        return int(value)
    return repr(value)


def munge(unique_name):
    name = unique_name[1:] if unique_name.startswith(":") else unique_name
    return name.replace(".", "_")


class Fake(dbus.service.FallbackObject):
    def __init__(self, conn, address):
        super().__init__(conn, "/")
        self.conn = conn
        self.address = address
        self.spoofer = None
        self.configure_from(DEFAULTS)

    def configure_from(self, config):
        self.config = copy.deepcopy(config)
        self.calls = []
        self.mutter_sessions = {}
        self.closed_sessions = set()
        self.next_id = 1

    def record(self, member, path, *args):
        self.calls.append({"member": member, "path": str(path), "args": [plain(a) for a in args]})

    # --- control -----------------------------------------------------------
    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Configure(self, text):
        merged = copy.deepcopy(DEFAULTS)
        for section, values in json.loads(text).items():
            for key, value in values.items():
                if isinstance(value, dict) and isinstance(merged[section].get(key), dict):
                    merged[section][key].update(value)
                else:
                    merged[section][key] = value
        self.configure_from(merged)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def EmitClosed(self, text):
        request = json.loads(text)
        path = request["path"]
        if path.startswith(PORTAL_PATH):
            message = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Session", "Closed")
            message.append(dbus.Dictionary({}, signature="sv"), signature="a{sv}")
        else:
            message = dbus.lowlevel.SignalMessage(path, MUTTER + ".Session", "Closed")
        conn = self.spoofing_connection() if request.get("spoof") else self.conn
        conn.send_message(message)
        conn.flush()

    # --- properties --------------------------------------------------------
    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", path_keyword="path")
    def Get(self, interface, name, path):
        self.record("Get", path, interface, name)
        portal, mutter = self.config["portal"], self.config["mutter"]
        if interface == "org.freedesktop.portal.ScreenCast" and portal["screencast"] and name == "version":
            return dbus.UInt32(portal["version"])
        if interface == MUTTER and mutter["screencast"] and name == "Version":
            if mutter["version_type"] == "u":
                return dbus.UInt32(mutter["version"])
            return dbus.Int32(mutter["version"])
        if interface == MUTTER + ".Stream" and name == "Parameters":
            return self.parameters()
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    def parameters(self):
        entries = {}
        for key, value in self.config["mutter"]["parameters"].items():
            if value is None:
                continue
            if key in ("position", "size"):
                entries[key] = dbus.Struct((dbus.Int32(value[0]), dbus.Int32(value[1])), signature="ii")
            else:
                entries[key] = dbus.String(value)
        return dbus.Dictionary(entries, signature="sv")

    # --- the portal --------------------------------------------------------
    def request(self, member, sender, options, results, reply, after_response=None):
        behaviour = self.config["portal"][member]
        predicted = "%s/request/%s/%s" % (PORTAL_PATH, munge(sender), options.get("handle_token", ""))
        returned = predicted if behaviour["path"] == "predicted" else PORTAL_PATH + "/request/elsewhere/x1"
        target = predicted if behaviour["emit_on"] == "predicted" else returned
        if behaviour.get("spoof_code") is not None:
            self.send_response(target, sender, behaviour["spoof_code"], {}, "ua{sv}", self.spoofing_connection())
        def emit():
            self.send_response(target, sender, behaviour["code"], results, behaviour["body"], self.conn)
            if after_response:
                after_response()
        if behaviour["timing"] == "unanswered":
            return
        if behaviour["timing"] == "before":
            emit()
            reply(dbus.ObjectPath(returned))
        else:
            reply(dbus.ObjectPath(returned))
            if behaviour["timing"] == "after":
                GLib.timeout_add(30, lambda: emit() and False)

    def spoofing_connection(self):
        if self.spoofer is None:
            self.spoofer = dbus.bus.BusConnection(self.address)
        return self.spoofer

    def send_response(self, path, destination, code, results, body, conn):
        message = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
        message.set_destination(destination)
        if body == "ua{sv}":
            message.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
        else:
            message.append("not a response code", signature="s")
        conn.send_message(message)
        conn.flush()

    def check_screencast(self):
        if not self.config["portal"]["screencast"]:
            raise dbus.exceptions.DBusException("no ScreenCast here",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender", path_keyword="path", async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender, path, reply, error):
        self.record("CreateSession", path, options)
        self.check_screencast()
        behaviour = self.config["portal"]["CreateSession"]
        session = "%s/session/%s/%s" % (PORTAL_PATH, munge(sender), options.get("session_handle_token", ""))
        results = {}
        if behaviour["session_handle"] == "s":
            results["session_handle"] = dbus.String(session)
        elif behaviour["session_handle"] == "o":
            results["session_handle"] = dbus.ObjectPath(session)
        self.request("CreateSession", sender, options, results, reply)

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender", path_keyword="path", async_callbacks=("reply", "error"))
    def SelectSources(self, session, options, sender, path, reply, error):
        self.record("SelectSources", path, session, options)
        self.request("SelectSources", sender, options, {}, reply)

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender", path_keyword="path", async_callbacks=("reply", "error"))
    def Start(self, session, parent, options, sender, path, reply, error):
        self.record("Start", path, session, parent, options)
        behaviour = self.config["portal"]["Start"]
        streams = []
        for stream in behaviour["streams"]:
            props = {}
            if "source_type" in stream:
                props["source_type"] = dbus.UInt32(stream["source_type"])
            for key in ("position", "size"):
                if key in stream:
                    props[key] = dbus.Struct((dbus.Int32(stream[key][0]), dbus.Int32(stream[key][1])),
                                             signature="ii")
            streams.append(dbus.Struct((dbus.UInt32(stream["node_id"]), dbus.Dictionary(props, signature="sv")),
                                       signature="ua{sv}"))
        results = {"streams": dbus.Array(streams, signature="(ua{sv})")}
        if behaviour["restore_token"] is not None:
            results["restore_token"] = dbus.String(behaviour["restore_token"])
        close = None
        if behaviour["close_on_refusal"] and behaviour["code"] != 0:
            def close():
                self.closed_sessions.add(str(session))
                self.EmitClosed(json.dumps({"path": str(session)}))
        self.request("Start", sender, options, results, reply, close)

    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="oa{sv}", out_signature="h",
                         path_keyword="path")
    def OpenPipeWireRemote(self, session, options, path):
        self.record("OpenPipeWireRemote", path, session, options)
        if self.config["portal"]["pipewire_remote"] == "daemon":
            remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
                return dbus.types.UnixFd(remote.fileno())
            finally:
                remote.close()
        fd = os.open("/dev/null", os.O_RDWR)
        try:
            return dbus.types.UnixFd(fd)
        finally:
            os.close(fd)

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="", path_keyword="path")
    def Close(self, path):
        self.record("Close", path)
        if str(path) in self.closed_sessions:
            raise dbus.exceptions.DBusException("No such object path '%s'" % path,
                                                name="org.freedesktop.DBus.Error.UnknownObject")

    # --- Mutter ------------------------------------------------------------
    @dbus.service.method(DISPLAY_CONFIG, in_signature="",
                         out_signature="ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                         path_keyword="path")
    def GetCurrentState(self, path):
        self.record("GetCurrentState", path)
        monitors = []
        for connector in self.config["mutter"]["monitors"]:
            mode = ("1280x720@60", 1280, 720, 60.0, 1.0, [1.0], {})
            monitors.append(((connector, "MetaVendor", "MetaVirtualMonitor", "0x1"), [mode], {}))
        return (dbus.UInt32(1), monitors, [], {})

    @dbus.service.method(MUTTER + ".Session", in_signature="sa{sv}", out_signature="o", path_keyword="path")
    def RecordMonitor(self, connector, properties, path):
        self.record("RecordMonitor", path, connector, properties)
        stream = "/org/gnome/Mutter/ScreenCast/Stream/u%d" % self.next_id
        self.next_id += 1
        self.mutter_sessions[str(path)] = {"stream": stream, "stopped": False}
        return dbus.ObjectPath(stream)

    @dbus.service.method(MUTTER + ".Session", in_signature="", out_signature="", path_keyword="path")
    def Stop(self, path):
        self.record("Stop", path)
        session = self.mutter_sessions.setdefault(str(path), {"stream": None, "stopped": False})
        if session["stopped"]:
            raise dbus.exceptions.DBusException("already stopped", name="org.freedesktop.DBus.Error.UnknownMethod")
        session["stopped"] = True

    def mutter_start(self, path, reply):
        self.record("SessionStart", path)
        session = self.mutter_sessions.get(str(path))
        reply()
        behaviour = self.config["mutter"]["stream_added"]
        if session is None or behaviour["timing"] == "never":
            return

        def emit():
            message = dbus.lowlevel.SignalMessage(session["stream"], MUTTER + ".Stream", "PipeWireStreamAdded")
            if behaviour["body"] == "u":
                message.append(dbus.UInt32(behaviour["node_id"]), signature="u")
            else:
                message.append("no node", signature="s")
            self.conn.send_message(message)
            return False

        GLib.timeout_add(15, emit)

    def mutter_create(self, path):
        self.record("MutterCreateSession", path)
        if not self.config["mutter"]["screencast"]:
            raise dbus.exceptions.DBusException("no ScreenCast here",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        session = "/org/gnome/Mutter/ScreenCast/Session/u%d" % self.next_id
        self.next_id += 1
        self.mutter_sessions[session] = {"stream": None, "stopped": False}
        return dbus.ObjectPath(session)

    # dbus-python dispatches by member name alone, so the two CreateSession
    # and the two Start methods of different interfaces share one handler.
    def _message_cb(self, connection, message):
        interface, member = message.get_interface(), message.get_member()
        if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            if interface == MUTTER and member == "CreateSession":
                return self.reply_with(connection, message, lambda: self.mutter_create(message.get_path()), "o")
            if interface == MUTTER + ".Session" and member == "Start":
                reply = dbus.lowlevel.MethodReturnMessage(message)
                return self.mutter_start(message.get_path(), lambda: connection.send_message(reply))
        return super()._message_cb(connection, message)

    def reply_with(self, connection, message, produce, signature):
        try:
            value = produce()
            reply = dbus.lowlevel.MethodReturnMessage(message)
            reply.append(value, signature=signature)
        except dbus.exceptions.DBusException as exc:
            reply = dbus.lowlevel.ErrorMessage(message, exc.get_dbus_name(), exc.get_dbus_message())
        connection.send_message(reply)


def main():
    address = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(address)
    fake = Fake(conn, address)
    names = [dbus.service.BusName(n, conn) for n in (PORTAL, MUTTER, DISPLAY_CONFIG)]
    control = dbus.service.BusName(CONTROL, conn)  # owned last: the tests wait for it
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del names, control, fake


if __name__ == "__main__":
    main()
