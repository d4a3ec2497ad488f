"""What a window manager would do: find our window, ask it to close, read whether it is mapped;
and what a user does: click, type, and look at the screen. `PrivateDesktop` is an X server of the
test's own with the programs that make its desktop."""

import os
import subprocess
import time

from Xlib import X, display, error, protocol
from Xlib.ext import xtest


class Desktop:
    def __init__(self, name=None):
        self.d = display.Display(name)
        self.root = self.d.screen().root
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.d.intern_atom("WM_DELETE_WINDOW")

    def _windows(self, w=None):
        w = w or self.root
        try:
            children = w.query_tree().children
        except error.BadWindow:
            # Gone while the tree was walked: a window that closes as the test looks.
            return
        for child in children:
            yield child
            yield from self._windows(child)

    def find(self, title):
        """The top-level window with that title that is on screen now."""
        for w in self._windows():
            try:
                if w.get_wm_name() == title and self.is_mapped(w):
                    return w
            except Exception:
                continue
        return None

    def request_close(self, window):
        event = protocol.event.ClientMessage(window=window, client_type=self.wm_protocols,
                                             data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.d.flush()

    def minimize(self, window):
        """Asks the window manager to minimize the window (ICCCM's WM_CHANGE_STATE to IconicState), as
        its title bar's button or `xdotool windowminimize` does."""
        event = protocol.event.ClientMessage(window=window, client_type=self.d.intern_atom("WM_CHANGE_STATE"),
                                             data=(32, [3, 0, 0, 0, 0]))
        self.root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.flush()

    def add_panel(self):
        """A panel at the screen's bottom (a window of EWMH's dock type), as a taskbar is; the window
        manager lists it among its windows. Gone with `remove_panel`."""
        from harness import until
        panel = self.root.create_window(0, 1040, 1920, 40, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent)
        panel.change_property(self.d.intern_atom("_NET_WM_WINDOW_TYPE"), self.d.intern_atom("ATOM"), 32,
                              [self.d.intern_atom("_NET_WM_WINDOW_TYPE_DOCK")])
        panel.set_wm_name("panel")
        panel.map()
        self.d.sync()
        clients = self.d.intern_atom("_NET_CLIENT_LIST")

        def listed():
            got = self.root.get_full_property(clients, X.AnyPropertyType)
            return got is not None and panel.id in got.value
        until(listed, 20, "the window manager lists the panel")
        return panel

    def remove_panel(self, panel):
        panel.destroy()
        self.d.sync()

    def take_tray(self):
        """Holds the X system tray's selection, as a tray does (the icons it is asked to hold are
        left alone). Let go with `leave_tray`."""
        tray = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
        tray.set_selection_owner(self.d.intern_atom("_NET_SYSTEM_TRAY_S0"), X.CurrentTime)
        self.d.sync()
        return tray

    def leave_tray(self, tray):
        tray.destroy()
        self.d.sync()

    def focus(self, window):
        """Gives the window the keyboard, as a window manager does when it is clicked."""
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def has_keyboard(self, window):
        """Whether the X input focus is the window or one inside it."""
        focus = self.d.get_input_focus().focus
        while focus and not isinstance(focus, int):
            if focus.id == window.id:
                return True
            focus = focus.query_tree().parent
        return False

    def is_mapped(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def origin(self, window):
        """The window's top-left corner on the screen."""
        at = window.translate_coords(self.root, 0, 0)
        return -at.x, -at.y

    def workspace(self):
        """The workspace shown now (EWMH), or none without a window manager that has them."""
        shown = self.root.get_full_property(self.d.intern_atom("_NET_CURRENT_DESKTOP"), X.AnyPropertyType)
        return shown.value[0] if shown else None

    def go_to_workspace(self, number):
        """Asks the window manager to show workspace `number`, as a pager does."""
        event = protocol.event.ClientMessage(window=self.root, client_type=self.d.intern_atom("_NET_CURRENT_DESKTOP"),
                                             data=(32, [number, X.CurrentTime, 0, 0, 0]))
        self.root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.d.flush()

    def click(self, x, y, button=1):
        """A click of the button (1 left, 2 middle) at (x, y) on the screen."""
        self.move(x, y)
        self.press(button)
        time.sleep(0.05)
        self.release(button)

    def move(self, x, y):
        """The pointer to (x, y) on the screen."""
        xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
        self.d.sync()

    def press(self, button=1):
        """The button (1 left) down where the pointer is."""
        xtest.fake_input(self.d, X.ButtonPress, button)
        self.d.sync()

    def release(self, button=1):
        """The button (1 left) up where the pointer is."""
        xtest.fake_input(self.d, X.ButtonRelease, button)
        self.d.sync()

    def key(self, name):
        """A press and release of the key whose keysym is `name` ("Tab", "space", "Return")."""
        self.key_down(name)
        self.key_up(name)

    def key_down(self, name):
        """The key whose keysym is `name` ("Control_L", "t") goes down, and stays down."""
        self._fake_key(X.KeyPress, name)

    def key_up(self, name):
        self._fake_key(X.KeyRelease, name)

    def _fake_key(self, kind, name):
        from Xlib import XK
        xtest.fake_input(self.d, kind, self.d.keysym_to_keycode(XK.string_to_keysym(name)))
        self.d.sync()

    def size(self, window):
        geometry = window.get_geometry()
        return geometry.width, geometry.height

    def screenshot(self, path):
        """The whole screen as a PNG file."""
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib
        geometry = self.root.get_geometry()
        raw = self.root.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF).data
        rgb = bytearray(geometry.width * geometry.height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB, False, 8,
                                                 geometry.width, geometry.height, geometry.width * 3)
        pixbuf.savev(path, "png", [], [])


class PrivateDesktop(Desktop):
    """An X server of its own (1920 x 1080) with the programs that make the desktop ("openbox",
    "xcompmgr"), all ended by `close`. `server_args` go to the server ("-extension", "XTEST": a
    server without XTest, where no program can type keys)."""

    def __init__(self, programs, server_args=()):
        from harness import until
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", *server_args],
                                       pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        super().__init__(self.name)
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

    def move_window(self, window, x, y):
        from harness import until
        window.configure(x=x, y=y)
        self.d.sync()
        until(lambda: self.origin(window) == (x, y), 20, f"the window moved to {x}, {y}")

    def clipboard(self):
        """The CLIPBOARD selection's text, as a program that pastes would get it (none when it holds none)."""
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=dict(os.environ, DISPLAY=self.name),
                             capture_output=True, text=True, timeout=30)
        return got.stdout if got.returncode == 0 else None

    def pixels(self, x, y, width, height):
        """The screen's pixels as the X server holds them (4 bytes each, BGRX)."""
        return self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data

    def stable(self, x, y, width, height, quiet=0.3):
        """The rectangle's pixels once they have not changed for `quiet` seconds (read every 300 ms)."""
        from harness import until
        seen = {"pixels": None, "since": None, "changes": 0}

        def settled():
            now = self.pixels(x, y, width, height)
            if now != seen["pixels"]:
                seen.update(pixels=now, since=time.monotonic(), changes=seen["changes"] + 1)
                return None
            return [now] if time.monotonic() - seen["since"] >= quiet else None
        return until(settled, 20 + quiet, lambda: f"the {width}x{height} rectangle at {x}, {y} to stay unchanged for {quiet} s "
                     f"(it changed {seen['changes']} times)", every=0.3)[0]
