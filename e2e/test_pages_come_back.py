"""The main window's web process dies while a meeting records (an out-of-memory kill, a crash of the
web engine: kill -9 here), on the real binary with the private sound server. The pages are loaded
again and come back to the running recording with its clock running (read as the screen's pixels:
the driver's session ends with the web process); a real click on Done saves the meeting with its
audio and the note typed before. Killed again right after that reload, the pages are not loaded in
a loop: a window of the toolkit's own says they could not be shown, and its Stop and save (its
default button, pressed on the keyboard) saves the meeting. Each case on a program of its own, so
that the second end of the pages falls within a minute of their reload."""

import os
import signal
import sqlite3
import time
import unittest

import harness
import recording_support as rs
from harness import until
from Xlib import X
from x11 import Desktop

DIALOG = "Brisel could not show its window"


def web_processes(session):
    found = []
    for app in session.app_pids():
        for pid in harness.descendants(app):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if "WebKitWebProces" in f.read():
                        found.append(pid)
            except OSError:
                pass
    return found


def kill_pages(session):
    """Ends the web processes of the program's windows as the kernel's out-of-memory killer would."""
    pids = web_processes(session)
    assert pids, "no web process to end"
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    until(lambda: not set(pids) & set(web_processes(session)), 20, "the web processes to end")


def saved_with_note(home, note):
    """(meeting id, folder) of the meeting whose typed notes hold `note`, or None."""
    with sqlite3.connect(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite")) as db:
        return db.execute("SELECT m.id, m.folder_path FROM meetings m JOIN meeting_typed_notes n ON n.meeting_id = m.id"
                          " WHERE n.text = ?", (note,)).fetchone()


class PagesComeBack(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("pages-come-back")
        self.session = None
        self.desktop = Desktop()

    def tearDown(self):
        self.desktop.d.close()
        if self.session:
            rs.end_brisel(self.session)
        rs.remove_home(self.home)

    def record_with_a_note(self, note):
        self.session = s = rs.start_session(self.home, f"pages-come-back-{len(note)}.log")
        rs.wait_for_hook(s, "ready", timeout=90)
        rs.record_with_a_note(s, note)
        time.sleep(1)
        return s

    def on_screen(self, s, selector):
        """The centre and the box of the element on the screen, through the page's own view of the
        pointer (the window's menu bar stands above the page)."""
        desktop = self.desktop
        window = desktop.find("Brisel")
        wx, wy = desktop.origin(window)
        s.execute("window.__at = null; document.addEventListener('mousemove', e => { window.__at = [e.clientX, e.clientY]; }, true);"
                  " return true")
        desktop.move(wx + 200, wy + 200)
        desktop.move(wx + 201, wy + 201)
        cx, cy = until(lambda: s.execute("return window.__at"), 10, "the pointer seen by the page")
        box = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        " return [r.left, r.top, r.width, r.height]", selector)
        ox, oy = wx + 201 - cx, wy + 201 - cy
        return (int(ox + box[0] + box[2] / 2), int(oy + box[1] + box[3] / 2)), (int(ox + box[0]), int(oy + box[1]), int(box[2]), int(box[3]))

    def pixels(self, box):
        x, y, w, h = box
        return self.desktop.root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF).data

    def reloaded_since(self, s, mark):
        return "Page loaded: brisel://localhost/" in s.log_text()[mark:].replace("Page loaded: brisel://localhost/dictation-hud", "")

    def back_with_its_clock(self, s, mark, clock_box):
        """The pages loaded again since `mark` (the log's length), showing the recording's clock, running."""
        began = time.time()
        until(lambda: self.reloaded_since(s, mark), 10, "the pages loaded again")
        first = self.pixels(clock_box)
        until(lambda: self.pixels(clock_box) != first, 5, "the recording's clock running on the screen")
        return time.time() - began

    def test_the_pages_come_back_to_the_running_recording(self):
        note = "Note typed before the pages died"
        s = self.record_with_a_note(note)
        done, _ = self.on_screen(s, rs.selector(s, "done"))
        _, clock = self.on_screen(s, ".recording-clock")
        mark = len(s.log_text())
        kill_pages(s)
        self.assertLess(self.back_with_its_clock(s, mark, clock), 10)
        self.assertIn("The pages of window 'main' ended (the web process crashed)", s.log_text()[mark:])
        self.desktop.click(*done)
        meeting_id, folder = until(lambda: saved_with_note(self.home, note), 180, "the meeting saved with the note")
        self.assertGreater(os.path.getsize(os.path.join(folder, "audio.mp4")), 1000)

    def test_pages_that_end_again_at_once_are_said_lost_and_stop_and_save_keeps_the_meeting(self):
        note = "Note typed before the pages died twice"
        s = self.record_with_a_note(note)
        _, clock = self.on_screen(s, ".recording-clock")
        mark = len(s.log_text())
        kill_pages(s)
        self.back_with_its_clock(s, mark, clock)
        kill_pages(s)
        desktop = self.desktop
        dialog = until(lambda: desktop.find(DIALOG), 20, "the window that says the pages could not be shown")
        desktop.focus(dialog)
        desktop.key("Return")  # its default button: Stop and save
        until(lambda: not desktop.find(DIALOG), 20, "the window to close")
        meeting_id, folder = until(lambda: saved_with_note(self.home, note), 180, "the meeting saved with the note")
        self.assertGreater(os.path.getsize(os.path.join(folder, "audio.mp4")), 1000)


if __name__ == "__main__":
    unittest.main()
