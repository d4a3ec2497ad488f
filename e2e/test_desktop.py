"""Desktop integration end to end: the tray menu read and clicked over D-Bus, the menu bar on
screen, and files handed to a second launch taken into the import inbox."""

import os
import subprocess
import time
import unittest

from gi.repository import GLib

from harness import AppTestCase, until
from tray_menu import IDENTIFIER, TrayMenu
from x11 import Desktop

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")


class DesktopEndToEnd(AppTestCase):
    NAME = "desktop"
    READY = "return document.readyState === 'complete' && !!window.__BRISEL_INTERNALS__"

    def test_menu_bar_on_screen(self):
        desktop = Desktop()
        window = desktop.find("Brisel")
        self.assertIsNotNone(window)
        x, y = desktop.origin(window)
        desktop.screenshot(os.path.join(ARTIFACTS, "desktop-window.png"))
        desktop.click(x + 20, y + 12)  # the application's submenu, first in the bar
        time.sleep(0.5)
        desktop.screenshot(os.path.join(ARTIFACTS, "desktop-menu-open.png"))
        desktop.click(x + 600, y + 400)  # away from the menu: it closes
        time.sleep(0.3)

    def test_tray_menu_is_read_and_clicked_over_dbus(self):
        tray = TrayMenu(self.session.bus.address)
        # After the first refresh: no transcription model is ready in this build.
        expected = ["(\u23f3 Downloading transcription model...)", "-", "Open Main Window", "Settings", "Check for Updates", "-", "Quit"]
        until(lambda: tray.labels() == expected, 15, "the refreshed tray menu", ignoring=GLib.Error)

        tray.click("Settings")
        until(lambda: self.session.get("/url").endswith("/settings"), 15, "the settings page", ignoring=GLib.Error)

        # Hidden to the tray, then brought back from it.
        desktop = Desktop()
        window = desktop.find("Brisel")
        desktop.request_close(window)
        until(lambda: not desktop.is_mapped(window), 15, "window hidden", ignoring=GLib.Error)
        tray.click("Open Main Window")
        until(lambda: desktop.is_mapped(window), 15, "window shown from the tray", ignoring=GLib.Error)
        self.session._request("POST", f"/session/{self.session.id}/url", {"url": "brisel://localhost/index.html"})
        self.session.wait_for("return document.readyState === 'complete' && !!window.__BRISEL_INTERNALS__")

    def test_zz_a_second_launch_hands_its_file_to_the_inbox(self):
        self.session.execute("window.__opened = [];"
                             "window.__BRISEL_INTERNALS__.listen('import-file-opened', e => window.__opened.push(e.payload));")
        source = os.path.join(self.home, "Weekly sync.m4a")
        with open(source, "wb") as f:
            f.write(b"\x00\x01audio")
        second = subprocess.run([BINARY, source], env=self.session.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        self.session.wait_for("return window.__opened.length === 1")
        [copy] = self.session.execute("return window.__opened")

        inbox = os.path.join(self.home, "cache", IDENTIFIER, "import-inbox")
        self.assertEqual(os.path.dirname(os.path.dirname(copy)), inbox)
        self.assertEqual(os.path.basename(copy), "Weekly sync.m4a")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"\x00\x01audio")
        self.assertEqual(self.session.invoke("import_take_pending_file"), ["ok", copy])
        self.assertEqual(self.session.invoke("import_take_pending_file"), ["ok", None])

        # A file the inbox does not take: the page hears of it, nothing is copied.
        self.session.execute("window.__rejected = 0;"
                             "window.__BRISEL_INTERNALS__.listen('import-file-rejected', () => window.__rejected++);")
        notes = os.path.join(self.home, "notes.pdf")
        open(notes, "w").close()
        subprocess.run([BINARY, notes], env=self.session.env, capture_output=True, timeout=30, check=True)
        self.session.wait_for("return window.__rejected === 1")
        self.assertEqual(len(os.listdir(inbox)), 1)

        self.assertEqual(self.session.invoke("import_discard_inbox_file", {"path": copy}), ["ok", None])
        self.assertEqual(os.listdir(inbox), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
