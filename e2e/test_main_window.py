"""The main window on openbox, the real program under the WebDriver.

- On a screen whose work area is smaller than the window's smallest size (1920 x 1080 at
  GDK_SCALE=2 is 960 x 540 points, the minimum 960 x 600): the window, frame included, stays within
  the screen, and the home page's Record button, scrolled to, lies inside the window.
- The import's file chooser is titled for what it asks and belongs to the main window (the window
  manager keeps it over it)."""

import unittest

from Xlib import X

import recording_support as rs
from harness import until
from x11 import PrivateDesktop


class MainWindow(unittest.TestCase):
    def start(self, name, extra_env=None):
        desktop = PrivateDesktop(["openbox"])
        self.addCleanup(desktop.close)
        home = rs.prepared_home(name)
        self.addCleanup(rs.remove_home, home)
        session = rs.start_session(home, f"{name}.log", extra_env={"DISPLAY": desktop.name, **(extra_env or {})})
        self.addCleanup(rs.end_brisel, session)
        rs.wait_for_hook(session, "ready", timeout=180)
        return desktop, session, until(lambda: desktop.find("Brisel"), 60, "the main window")

    def test_a_minimum_larger_than_the_screen_is_cut_to_it_and_the_page_scrolls(self):
        desktop, session, window = self.start("window-fits", {"GDK_SCALE": "2"})
        screen = desktop.root.get_geometry()

        def frame():
            """The window's frame (openbox's parent of it) on the screen: x, y, width, height."""
            framed = window.query_tree().parent
            geometry = framed.get_geometry()
            x, y = desktop.origin(framed)
            return x, y, geometry.width, geometry.height

        def within():
            x, y, width, height = frame()
            return x >= 0 and y >= 0 and x + width <= screen.width and y + height <= screen.height
        until(within, 30, lambda: f"the framed window {frame()} within the {screen.width} x {screen.height} screen")
        # The page is laid out in the window it has, and scrolls to what lies below.
        inside = session.execute(
            "const b = document.querySelector(arguments[0]); b.scrollIntoView({block: 'nearest'});"
            "const r = b.getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth",
            rs.selector(session, "record"))
        self.assertTrue(inside, "the Record button, scrolled to, lies inside the window")

    def test_b_the_file_chooser_is_titled_and_kept_over_the_main_window(self):
        desktop, session, window = self.start("file-chooser")
        # Asked as the import button asks; answered once the chooser closes.
        session.execute("window.__BRISEL_INTERNALS__.invoke('select_and_validate_audio_command', {}).catch(() => {}); return true")
        chooser = until(lambda: desktop.find("Import a recording or transcript"), 60, "the file chooser")
        owner = chooser.get_full_property(desktop.d.intern_atom("WM_TRANSIENT_FOR"), X.AnyPropertyType)
        self.assertIsNotNone(owner, "the chooser belongs to a window")
        self.assertEqual(owner.value[0], window.id)
        desktop.request_close(chooser)
        until(lambda: not desktop.find("Import a recording or transcript"), 30, "the chooser closed")


if __name__ == "__main__":
    unittest.main()
