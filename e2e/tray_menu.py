"""The tray icon's menu as a tray host reaches it: over the program's own connection to the
session's bus (dbusmenu)."""

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

IDENTIFIER = "brisel.recorder.app"
# The indicator's objects, on the application's own connection to the session's bus.
ITEM_PATH = "/org/ayatana/NotificationItem/brisel"


class TrayMenu:
    """The tray icon's menu as a tray host sees it (dbusmenu)."""

    def __init__(self, address):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        reply = self._call(ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))
        self.menu_path = reply[0]

    def _call(self, path, interface, method, args):
        return self.bus.call_sync(IDENTIFIER, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def items(self):
        """(id, label, enabled, is_separator) of each top-level item, top to bottom."""
        _, (_, _, children) = self._call(self.menu_path, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])))
        out = []
        for item_id, props, _ in children:
            separator = props.get("type") == "separator"
            out.append((item_id, props.get("label", ""), props.get("enabled", True), separator))
        return out

    def labels(self):
        return ["-" if sep else (label if enabled else f"({label})") for _, label, enabled, sep in self.items()]

    def click(self, label):
        [item_id] = [i for i, text, _, _ in self.items() if text == label]
        self._call(self.menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))
