"""The main window on a screen whose work area is smaller than the window's smallest size (1920 x
1080 at GDK_SCALE=2 is 960 x 540 points, the minimum 960 x 600): the window, frame included, stays
within the screen, and the home page's Record button, scrolled to, lies inside the window where a
click reaches it. Openbox places and frames the window; the real program under the WebDriver."""

import unittest

import recording_support as rs
from harness import until
from x11 import PrivateDesktop


class WindowWithinTheWorkArea(unittest.TestCase):
    def test_a_minimum_larger_than_the_screen_is_cut_to_it_and_the_page_scrolls(self):
        desktop = PrivateDesktop(["openbox"])
        self.addCleanup(desktop.close)
        home = rs.prepared_home("window-fits")
        self.addCleanup(rs.remove_home, home)
        session = rs.start_session(home, "window-fits.log", extra_env={"DISPLAY": desktop.name, "GDK_SCALE": "2"})
        self.addCleanup(rs.end_brisel, session)
        rs.wait_for_hook(session, "ready", timeout=180)
        window = until(lambda: desktop.find("Brisel"), 60, "the main window")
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


if __name__ == "__main__":
    unittest.main()
