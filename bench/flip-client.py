#!/usr/bin/python3
"""Fullscreen GTK3 window that is all black or all white and repaints itself
at 30 Hz, like the harness's motion client, so that the screen cast carries
a steady stream of frames. Each line on stdin ("b" or "w") switches it to
that colour: with --on-tick at its next 30 Hz repaint, as an animation or a
video changes on its own frames, otherwise at once with a paint of its own.
After the frame clock's paint of the new colour it prints "painted COLOUR
MONOTONIC_SECONDS" on stdout, the time the frame left the client (the
compositor has it from then on). The first paint of the window is reported
the same way.

Run with GDK_BACKEND=wayland in the compositor of WAYLAND_DISPLAY.
"""
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


class FlipWindow(Gtk.Window):
    def __init__(self, on_tick):
        super().__init__(title="zel-bench-flip")
        self.on_tick_only = on_tick
        self.colour = "b"
        self.next_colour = None
        self.reported = False
        self.area = Gtk.DrawingArea()
        self.area.connect("draw", self.on_draw)
        self.add(self.area)
        self.connect("destroy", Gtk.main_quit)
        self.set_default_size(1280, 720)
        self.fullscreen()
        self.connect("realize", self.on_realize)
        GLib.timeout_add(1000 // 30, self.on_tick)

    def on_tick(self):
        if self.next_colour is not None:
            self.colour = self.next_colour
            self.next_colour = None
            self.reported = False
        self.area.queue_draw()
        return True

    def on_realize(self, _widget):
        self.get_window().get_frame_clock().connect("after-paint", self.on_after_paint)

    def on_draw(self, widget, cr):
        level = 1.0 if self.colour == "w" else 0.0
        cr.set_source_rgb(level, level, level)
        cr.paint()
        return False

    def on_after_paint(self, _clock):
        if self.reported:
            return
        self.reported = True
        print("painted %s %.6f" % (self.colour, time.monotonic()), flush=True)

    def flip(self, colour):
        if self.on_tick_only:
            self.next_colour = colour
            return
        self.colour = colour
        self.reported = False
        self.area.queue_draw()


def main():
    window = FlipWindow("--on-tick" in sys.argv[1:])
    window.show_all()

    def on_input(_fd, _condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        colour = line.strip()
        if colour in ("b", "w"):
            window.flip(colour)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    Gtk.main()
    return 0


if __name__ == "__main__":
    os.environ.setdefault("GDK_BACKEND", "wayland")
    sys.exit(main())
