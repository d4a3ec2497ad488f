"""What a window manager would do: find our window, ask it to close, read whether it is mapped."""

from Xlib import X, display, protocol


class Desktop:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.d.intern_atom("WM_DELETE_WINDOW")

    def _windows(self, w=None):
        w = w or self.root
        for child in w.query_tree().children:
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

    def is_mapped(self, window):
        return window.get_attributes().map_state == X.IsViewable
