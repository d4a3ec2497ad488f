"""What the real program draws on a desktop of its own, read back as screen pixels: the main
window's page and the dictation bar above it, on a bare X server, under openbox, and under
openbox with a compositing manager.

Beside the dictation bar's panel the main window's page shows (the bar is see-through there, or
not drawn at all), and wherever the bar, or a menu of the menu bar, has been, the page is drawn
again once it goes."""

import os
import subprocess
import time
import unittest

from Xlib import X, display

from harness import PrivateBus, remove_home, temp_home, until

ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
# Where the dictation bar goes over the main window's page, and where it waits beside it.
OVER = (300, 150)
AWAY = (1500, 100)


class PrivateDesktop:
    """An X server of its own (1920 x 1080) with the programs that make the desktop."""

    def __init__(self, programs):
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                       pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        self.d = display.Display(self.name)
        self.root = self.d.screen().root
        env = dict(os.environ, DISPLAY=self.name)
        self.programs = [subprocess.Popen([p], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                         for p in programs]
        if "openbox" in programs:
            check = self.d.intern_atom("_NET_SUPPORTING_WM_CHECK")
            until(lambda: self.root.get_full_property(check, X.AnyPropertyType) is not None, 20, "openbox manages the screen")
        if "xcompmgr" in programs:
            selection = self.d.intern_atom("_NET_WM_CM_S0")
            until(lambda: self.d.get_selection_owner(selection) != X.NONE, 20, "xcompmgr composites the screen")

    def close(self):
        self.d.close()
        for p in self.programs + [self.server]:
            p.terminate()
            p.wait(timeout=10)

    def _windows(self, w=None):
        # Windows come and go while the program starts: one gone meanwhile has no children.
        try:
            children = (w or self.root).query_tree().children
        except Exception:
            return
        for child in children:
            yield child
            yield from self._windows(child)

    def find(self, title):
        for w in self._windows():
            try:
                if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:
                continue
        return None

    def origin(self, window):
        at = window.translate_coords(self.root, 0, 0)
        return -at.x, -at.y

    def move(self, window, x, y):
        window.configure(x=x, y=y)
        self.d.sync()
        until(lambda: self.origin(window) == (x, y), 20, f"the window moved to {x}, {y}")

    def pixels(self, x, y, width, height):
        return self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data

    def stable(self, x, y, width, height):
        """The rectangle's pixels once two readings 300 ms apart agree."""
        last = None
        deadline = time.time() + 20
        while time.time() < deadline:
            now = self.pixels(x, y, width, height)
            if now == last:
                return now
            last = now
            time.sleep(0.3)
        raise AssertionError("the screen never settled")

    def click(self, x, y):
        from Xlib.ext import xtest
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
        xtest.fake_input(self.d, X.ButtonPress, 1)
        xtest.fake_input(self.d, X.ButtonRelease, 1)
        self.d.sync()

    def key(self, name):
        from Xlib import XK
        from Xlib.ext import xtest
        code = self.d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.d, X.KeyPress, code)
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()

    def screenshot(self, path):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib
        g = self.root.get_geometry()
        raw = self.pixels(0, 0, g.width, g.height)
        rgb = bytearray(g.width * g.height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB, False, 8, g.width, g.height,
                                        g.width * 3).savev(path, "png", [], [])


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
            desktop.move(bar, *AWAY)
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
            desktop.move(bar, bx, by)
            under_bar = region(page, bx, by, bar_w, above_panel)
            until(lambda: desktop.pixels(bx, by, bar_w, above_panel) == under_bar, 20, "the page beside the bar's panel")

            # Moved away, the page is drawn again where the whole bar was, its panel included.
            desktop.move(bar, *AWAY)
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
