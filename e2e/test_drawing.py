"""What the real program draws on a desktop of its own, read back as screen pixels: the main
window's page and the dictation bar above it, on a bare X server, under openbox, under openbox
with a compositing manager, and on a bare X server at GDK_SCALE=2.

Beside the dictation bar's panel the main window's page shows (the bar is see-through there, or
not drawn at all), and wherever the bar, or a menu of the menu bar, has been, the page is drawn
again once it goes. Over a dark and a light desktop, in each state the bar shows (idle,
listening, hands-free; the hold chord typed with XTest, the microphone the private sound
server's), only its rounded panel is drawn: no pixel of the page's colour around it."""

import os
import subprocess
import unittest

from Xlib import X

import recording_support as rs
from harness import PrivateBus, until
from x11 import PrivateDesktop

ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
# Where the dictation bar goes over the main window's page, and where it waits beside it.
OVER = (300, 150)
AWAY = (1500, 100)
# The page's background colour, light and dark, as the X server holds it (BGR).
PAGE_COLOURS = (bytes((243, 233, 236)), bytes((28, 13, 14)))
# Over the desktop's own background, and over a white window of the test's.
DARK_AT = (20, 20)
LIGHT_AT = (900, 150)


def differing(a, b):
    """How many 4-byte pixels differ between two readings of one rectangle."""
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])


def outside_the_panel(behind, now, width):
    """What the bar drew over `behind` (one reading each, `width` pixels a row): the pixels of its
    panel, and the page-coloured ones beside the panel in their row (left of its first pixel there,
    right of its last, or in a row it does not reach). The panel's own icons and words are drawn in
    the page's colour; around it, such a pixel is the box a see-through window leaves."""
    panel, beside = 0, 0
    for row in range(len(now) // (4 * width)):
        cells = [(now[i:i + 3], now[i:i + 3] != behind[i:i + 3]) for i in range(row * width * 4, (row + 1) * width * 4, 4)]
        mine = [x for x, (colour, drawn) in enumerate(cells) if drawn and colour not in PAGE_COLOURS]
        panel += len(mine)
        first, last = (mine[0], mine[-1]) if mine else (width, -1)
        beside += sum(1 for x, (colour, drawn) in enumerate(cells) if drawn and colour in PAGE_COLOURS and not first <= x <= last)
    return panel, beside


class DrawingOnEachDesktop(unittest.TestCase):
    DESKTOPS = [
        ("bare", [], {}),
        ("openbox", ["openbox"], {}),
        ("openbox-xcompmgr", ["openbox", "xcompmgr"], {}),
        # Twice the pixels: the panel's corners are cut at the device's scale.
        ("bare-scale-2", [], {"GDK_SCALE": "2"}),
    ]

    def test_the_page_shows_beside_the_bar_and_where_the_bar_and_a_menu_were(self):
        rs.require_sound_server(self)
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, programs, extra_env in self.DESKTOPS:
            with self.subTest(desktop=name):
                desktop = PrivateDesktop(programs)
                home = rs.prepared_home(f"drawing-{name}")
                bus = brisel = None
                try:
                    bus, brisel = self.launch(home, desktop, name, extra_env)
                    until(lambda: desktop.find("Brisel") and desktop.find("Brisel Dictation"), 60, "the main window and the dictation bar")
                    if not extra_env:
                        self.check_desktop(desktop, name)
                    self.check_panel_alone(desktop, name)
                finally:
                    if brisel:
                        brisel.terminate()
                        brisel.wait(timeout=30)
                    if bus:
                        bus.close()
                    desktop.close()
                    rs.remove_home(home)

    @staticmethod
    def launch(home, desktop, name, extra_env):
        """The program as a user starts it (not under the WebDriver, whose screenshots need WebKit's
        own drawing), on the desktop, with a session bus of its own."""
        env = dict(os.environ, DISPLAY=desktop.name, HOME=home, NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   BRISEL_DIARIZATION_RELEASE_HOST="http://127.0.0.1:9", **extra_env)
        for variable in ("WEBKIT_INSPECTOR_SERVER", "BRISEL_ALLOW_AUTOMATION"):
            env.pop(variable, None)
        bus = PrivateBus(home, env)
        log = open(os.path.join(ARTIFACTS, f"drawing-{name}.log"), "wb")
        brisel = subprocess.Popen([os.environ["BRISEL_BIN"]], env=bus.env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        return bus, brisel

    def check_desktop(self, desktop, name):
        main, bar = desktop.find("Brisel"), desktop.find("Brisel Dictation")
        mx, my = desktop.origin(main)
        width, height = main.get_geometry().width, main.get_geometry().height
        bar_w, bar_h = bar.get_geometry().width, bar.get_geometry().height
        shot = os.path.join(ARTIFACTS, f"drawing-{name}.png")
        try:
            desktop.move_window(bar, *AWAY)
            colours = lambda: len(set(p[i:i + 3] for p in [desktop.pixels(mx, my, width, height)] for i in range(0, len(p), 4 * 97)))
            until(lambda: colours() > 8, 20, "the page drawn")
            # The home page fills in its parts as their answers come: it is read once it has
            # been still for a while.
            page = desktop.stable(mx, my, width, height, quiet=2.0)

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

    def check_panel_alone(self, desktop, name):
        """The bar idle, listening and hands-free, over the desktop's background and over a white
        window: its panel is drawn, and no page-coloured pixel beside it."""
        main, bar = desktop.find("Brisel"), desktop.find("Brisel Dictation")
        # The main window closed (to the tray): nothing of the page's colour is below the bar.
        desktop.request_close(main)
        until(lambda: not desktop.is_mapped(main), 20, "the main window closed")
        bar_w, bar_h = desktop.size(bar)
        screen = desktop.d.screen()
        light = desktop.root.create_window(LIGHT_AT[0], LIGHT_AT[1], bar_w + 100, bar_h + 100, 0, screen.root_depth, X.InputOutput,
                                           X.CopyFromParent, background_pixel=screen.white_pixel, override_redirect=True)
        light.map()
        light.configure(stack_mode=X.Below)
        desktop.d.sync()
        spots = {"dark": DARK_AT, "light": (LIGHT_AT[0] + 50, LIGHT_AT[1] + 50)}
        shot = os.path.join(ARTIFACTS, f"drawing-{name}-panel.png")
        try:
            # Away at the top right, clear of both spots, while what is behind them is read.
            desktop.move_window(bar, 1920 - bar_w, 0)
            behind = {spot: desktop.stable(x, y, bar_w, bar_h) for spot, (x, y) in spots.items()}

            def reading(spot, at_least):
                """(panel pixels, page-coloured ones beside it) over `spot`, once a settled reading has
                `at_least` pixels of the panel: a window just moved is drawn a moment later."""
                x, y = spots[spot]
                return until(lambda: (lambda r: r if r[0] >= at_least else None)(
                    outside_the_panel(behind[spot], desktop.stable(x, y, bar_w, bar_h), bar_w)), 60,
                    f"the panel drawn over the {spot} spot")

            # The idle pill (32 x 6 points) at the least; listening, a larger one.
            least = 150 * (bar_w // 195) ** 2

            def look(state, at_least):
                drawn = {}
                for spot, (x, y) in spots.items():
                    desktop.move_window(bar, x, y)
                    panel, beside = reading(spot, at_least)
                    self.assertEqual(beside, 0, f"{state} over {spot}: page-coloured pixels beside the panel")
                    drawn[spot] = panel
                return drawn

            idle = look("idle", least)
            # The changes of state are watched over the dark spot.
            x, y = spots["dark"]
            desktop.move_window(bar, x, y)
            # Held alone, the chord listens: the panel grows into the listening pill.
            desktop.key_down("Control_L")
            desktop.key_down("Alt_L")
            reading("dark", 3 * idle["dark"])
            listening = look("listening", 3 * idle["dark"])
            desktop.move_window(bar, x, y)
            desktop.key_up("Alt_L")
            desktop.key_up("Control_L")
            until(lambda: abs(reading("dark", 1)[0] - idle["dark"]) < 20, 120, "the bar idle again")
            # With Space it latches hands-free and says so: a wider pill, listening on once let go.
            desktop.key_down("Control_L")
            desktop.key_down("Alt_L")
            desktop.key_down("space")
            desktop.key_up("space")
            desktop.key_up("Alt_L")
            desktop.key_up("Control_L")
            reading("dark", int(listening["dark"] * 1.2))
            look("hands-free", int(listening["dark"] * 1.2))
            desktop.key_down("Control_L")
            desktop.key_down("Alt_L")
            desktop.key_up("Alt_L")
            desktop.key_up("Control_L")
        except BaseException:
            desktop.screenshot(shot)
            raise
        finally:
            light.destroy()
            desktop.d.sync()


if __name__ == "__main__":
    unittest.main()
