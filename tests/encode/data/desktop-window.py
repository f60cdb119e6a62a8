#!/usr/bin/python3
"""A desktop-like window: a header bar, a sidebar list, paragraphs of text,
buttons and an image gradient, for a realistic screen frame."""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
import math

TEXT = ("The helper runs for hours in the background of a user's desktop, so its CPU and memory "
        "are what its users feel. Screen text has sharp edges, thin strokes and anti-aliased glyphs, "
        "which is where a scaler shows its quality. 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ "
        "abcdefghijklmnopqrstuvwxyz — Съешь же ещё этих мягких французских булок, да выпей чаю.\n\n") * 6

win = Gtk.Window(title="zel-desktop-frame")
win.set_default_size(1280, 720)
hb = Gtk.HeaderBar(title="Documents — Editor", subtitle="~/notes/frame-path.txt")
hb.set_show_close_button(True)
hb.pack_start(Gtk.Button(label="Open"))
hb.pack_end(Gtk.Button(label="Save"))
win.set_titlebar(hb)
paned = Gtk.Paned()
lst = Gtk.ListBox()
for i, name in enumerate(["Inbox", "Drafts", "Sent", "Archive", "Photos", "Music", "Projects",
                          "frame_path_bench.cpp", "h264_encoder.cpp", "README.md", "Downloads", "Trash"]):
    row = Gtk.ListBoxRow()
    box = Gtk.Box(spacing=6)
    box.pack_start(Gtk.Image.new_from_icon_name("folder" if i < 7 else "text-x-generic", Gtk.IconSize.MENU), False, False, 0)
    box.pack_start(Gtk.Label(label=name, xalign=0), True, True, 0)
    row.add(box)
    lst.add(row)
paned.pack1(lst, False, False)
right = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
view = Gtk.TextView()
view.set_wrap_mode(Gtk.WrapMode.WORD)
view.get_buffer().set_text(TEXT)
sw = Gtk.ScrolledWindow()
sw.add(view)
right.pack_start(sw, True, True, 0)
area = Gtk.DrawingArea()
area.set_size_request(-1, 160)
def draw(widget, cr):
    w = widget.get_allocated_width(); h = widget.get_allocated_height()
    for x in range(0, w, 4):
        t = x / max(w, 1)
        cr.set_source_rgb(0.5 + 0.5 * math.sin(6.28 * t), 0.5 + 0.5 * math.sin(6.28 * t + 2), 0.5 + 0.5 * math.sin(6.28 * t + 4))
        cr.rectangle(x, 0, 4, h * (0.4 + 0.6 * abs(math.sin(9 * t))))
        cr.fill()
    cr.set_source_rgb(1, 1, 1); cr.set_line_width(1)
    for y in range(0, h, 7):
        cr.move_to(0, y + 0.5); cr.line_to(w, y + 0.5)
    cr.stroke()
area.connect("draw", draw)
right.pack_start(area, False, False, 0)
bb = Gtk.Box(spacing=6)
for label in ["Cancel", "Apply", "OK"]:
    bb.pack_end(Gtk.Button(label=label), False, False, 0)
bb.pack_start(Gtk.CheckButton(label="Keep the screen awake"), False, False, 0)
bb.pack_start(Gtk.Entry(text="1280x720 @ 10 fps"), False, False, 0)
right.pack_start(bb, False, False, 4)
paned.pack2(right, True, False)
paned.set_position(220)
win.add(paned)
win.connect("destroy", Gtk.main_quit)
win.show_all()
win.maximize()
Gtk.main()
