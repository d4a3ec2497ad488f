"""A small window that offers files to drag, as a file manager would: its whole area is a drag
source of a text/uri-list naming the files given on the command line. It places itself at the
position given, prints "ready" once it is on screen, and runs until it is ended."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]
    window = Gtk.Window(title="brisel-drag-source")
    window.set_default_size(200, 120)
    window.set_decorated(False)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="Files"))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
    window.connect("destroy", Gtk.main_quit)

    def shown(*_):
        print("ready", flush=True)
        return False

    window.connect("map-event", shown)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
