#!/usr/bin/python3
"""Fullscreen GTK3 window for bench/capture-glass.sh: the left half flips
between black and white at irregular times, and with --motion a block keeps
moving in the right half at 30 Hz (a screen that is never still). Prints
"<CLOCK_MONOTONIC seconds> <0|1>" once the frame with the new colour has
been painted (the frame clock's after-paint), flushed at once."""
import random
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

motion = "--motion" in sys.argv


class FlipWindow(Gtk.Window):
    def __init__(self):
        super().__init__(title="zel-bench-flip")
        self.white = False
        self.painted = True
        self.step = 0
        self.area = Gtk.DrawingArea()
        self.area.connect("draw", self.on_draw)
        self.add(self.area)
        self.set_default_size(1280, 720)
        self.fullscreen()
        self.connect("realize", self.on_realize)
        GLib.timeout_add(1500, self.flip)
        if motion:
            GLib.timeout_add(33, self.move)

    def on_realize(self, _widget):
        self.get_frame_clock().connect("after-paint", self.on_after_paint)

    def move(self):
        self.step += 1
        self.area.queue_draw()
        return True

    def flip(self):
        self.white = not self.white
        self.painted = False
        self.area.queue_draw()
        # Irregular, so that the flips fall on every phase of the pacer.
        GLib.timeout_add(random.randint(450, 800), self.flip)
        return False

    def on_draw(self, widget, cr):
        width = widget.get_allocated_width()
        height = widget.get_allocated_height()
        cr.set_source_rgb(0.1, 0.1, 0.3)
        cr.paint()
        value = 1.0 if self.white else 0.0
        cr.set_source_rgb(value, value, value)
        cr.rectangle(0, 0, width // 2, height)
        cr.fill()
        if motion:
            block = height // 4
            span = max(1, width // 2 - block)
            x = width // 2 + (self.step * 12) % span
            cr.set_source_rgb(1.0, 0.55, 0.0)
            cr.rectangle(x, (height - block) / 2, block, block)
            cr.fill()
        return False

    def on_after_paint(self, _clock):
        if not self.painted:
            self.painted = True
            print("%.6f %d" % (time.clock_gettime(time.CLOCK_MONOTONIC), int(self.white)), flush=True)


window = FlipWindow()
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
