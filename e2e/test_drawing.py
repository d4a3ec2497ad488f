"""What the real program draws on a desktop of its own, read back as screen pixels: the main
window's page and the dictation bar above it, on a bare X server, under openbox, and under
openbox with a compositing manager.

Beside the dictation bar's panel the main window's page shows (the bar is see-through there, or
not drawn at all), and wherever the bar, or a menu of the menu bar, has been, the page is drawn
again once it goes."""

import os
import subprocess
import unittest

from harness import PrivateBus, remove_home, temp_home, until
from x11 import PrivateDesktop

ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
# Where the dictation bar goes over the main window's page, and where it waits beside it.
OVER = (300, 150)
AWAY = (1500, 100)


def differing(a, b):
    """How many 4-byte pixels differ between two readings of one rectangle."""
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])


class DrawingOnEachDesktop(unittest.TestCase):
    DESKTOPS = [
        ("bare", []),
        ("openbox", ["openbox"]),
        ("openbox-xcompmgr", ["openbox", "xcompmgr"]),
    ]

    def test_the_page_shows_beside_the_bar_and_where_the_bar_and_a_menu_were(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, programs in self.DESKTOPS:
            with self.subTest(desktop=name):
                desktop = PrivateDesktop(programs)
                home = temp_home(f"drawing-{name}")
                bus = brisel = None
                try:
                    bus, brisel = self.launch(home, desktop, name)
                    self.check_desktop(desktop, name)
                finally:
                    if brisel:
                        brisel.terminate()
                        brisel.wait(timeout=30)
                    if bus:
                        bus.close()
                    desktop.close()
                    remove_home(home)

    @staticmethod
    def launch(home, desktop, name):
        """The program as a user starts it (not under the WebDriver, whose screenshots need WebKit's
        own drawing), on the desktop, with a session bus of its own."""
        env = dict(os.environ, DISPLAY=desktop.name, HOME=home, NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   BRISEL_DIARIZATION_RELEASE_HOST="http://127.0.0.1:9")
        for variable in ("WEBKIT_INSPECTOR_SERVER", "BRISEL_ALLOW_AUTOMATION"):
            env.pop(variable, None)
        bus = PrivateBus(home, env)
        log = open(os.path.join(ARTIFACTS, f"drawing-{name}.log"), "wb")
        brisel = subprocess.Popen([os.environ["BRISEL_BIN"]], env=bus.env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        return bus, brisel

    def check_desktop(self, desktop, name):
        until(lambda: desktop.find("brisel") and desktop.find("Brisel Dictation"), 20, "the main window and the dictation bar")
        main, bar = desktop.find("brisel"), desktop.find("Brisel Dictation")
        mx, my = desktop.origin(main)
        width, height = main.get_geometry().width, main.get_geometry().height
        bar_w, bar_h = bar.get_geometry().width, bar.get_geometry().height
        shot = os.path.join(ARTIFACTS, f"drawing-{name}.png")
        try:
            desktop.move_window(bar, *AWAY)
            colours = lambda: len(set(p[i:i + 3] for p in [desktop.pixels(mx, my, width, height)] for i in range(0, len(p), 4 * 97)))
            until(lambda: colours() > 8, 20, "the page drawn")
            page = desktop.stable(mx, my, width, height)

            def region(pixels, x, y, w, h):
                """The rectangle (screen coordinates) out of a reading of the main window."""
                stride = width * 4
                return b"".join(pixels[(y - my + row) * stride + (x - mx) * 4:(y - my + row) * stride + (x - mx + w) * 4]
                                for row in range(h))

            # Over the page, the bar's window above its panel shows the page, pixel for pixel.
            bx, by = mx + OVER[0], my + OVER[1]
            above_panel = bar_h - 60
            desktop.move_window(bar, bx, by)
            under_bar = region(page, bx, by, bar_w, above_panel)
            until(lambda: desktop.pixels(bx, by, bar_w, above_panel) == under_bar, 20, "the page beside the bar's panel")

            # Moved away, the page is drawn again where the whole bar was, its panel included.
            desktop.move_window(bar, *AWAY)
            where_bar_was = region(page, bx, by, bar_w, bar_h)
            until(lambda: desktop.pixels(bx, by, bar_w, bar_h) == where_bar_was, 20,
                  lambda: f"the page drawn again where the bar was ({differing(desktop.pixels(bx, by, bar_w, bar_h), where_bar_was)} pixels differ)")

            # A menu of the menu bar, opened and closed: the page is drawn again under it.
            desktop.click(mx + 20, my + 12)
            until(lambda: desktop.pixels(mx, my, width, height) != page, 20, "the menu open")
            desktop.key("Escape")
            until(lambda: desktop.pixels(mx, my, width, height) == page, 20, lambda: f"the page drawn again where the menu was ({differing(desktop.pixels(mx, my, width, height), page)} pixels differ)")
        except BaseException:
            desktop.screenshot(shot)
            raise


if __name__ == "__main__":
    unittest.main()
