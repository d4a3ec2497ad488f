"""A file dragged from another program onto the main window, on the real binary under X: a small
GTK window offers the file as a file manager does, the pointer drags it over with XTest, the page
shows its drop overlay while the drag is over the window, and the drop opens the import dialog
with the file."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import recording_support as rs
from harness import until
from x11 import Desktop

HERE = os.path.dirname(os.path.abspath(__file__))
OVERLAY = "return document.body.textContent.includes('Drop it anywhere.')"


class DragAFileOntoTheWindow(unittest.TestCase):
    def setUp(self):
        self.home = rs.prepared_home("drop")
        self.files = tempfile.mkdtemp(prefix="brisel-drop-files-")
        self.wav = os.path.join(self.files, "Standup notes.wav")
        shutil.move(rs.speech_wav("Short standup today."), self.wav)
        self.source = None
        self.session = rs.start_session(self.home, "drop.log")

    def tearDown(self):
        if self.source:
            self.source.terminate()
            self.source.wait(timeout=20)
        rs.end_brisel(self.session)
        rs.remove_home(self.home)
        shutil.rmtree(self.files, ignore_errors=True)

    def start_source(self, x, y):
        self.source = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), str(x), str(y), self.wav],
                                       stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.source.stdout.readline().strip(), "ready")

    def test_a_dropped_file_opens_the_import_dialog_with_it(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=60)
        desktop = Desktop()
        window = desktop.find("Brisel")
        self.assertIsNotNone(window)
        left, top = desktop.origin(window)
        width, height = desktop.size(window)
        target = (left + width // 2, top + height // 2)
        screen = desktop.root.get_geometry()
        # The source sits in a corner the main window does not cover.
        source = (screen.width - 210, screen.height - 130)
        self.assertFalse(left <= source[0] < left + width and top <= source[1] < top + height, (left, top, width, height))
        self.start_source(*source)
        until(lambda: desktop.find("brisel-drag-source") is not None, 30, "the source window")

        start = (source[0] + 100, source[1] + 60)
        desktop.move(*start)
        desktop.press()
        try:
            # Past the toolkit's drag threshold in small steps, then across to the window; the
            # toolkit sends the window a position at each motion, so the pointer keeps moving
            # (a pixel back and forth) until the page shows its overlay.
            for i in range(1, 11):
                desktop.move(start[0] - 3 * i, start[1] - 3 * i)
                time.sleep(0.02)
            steps = 20
            for i in range(1, steps + 1):
                desktop.move(start[0] + (target[0] - start[0]) * i // steps, start[1] + (target[1] - start[1]) * i // steps)
                time.sleep(0.02)
            wiggle = 0

            def overlay_shown():
                nonlocal wiggle
                wiggle ^= 1
                desktop.move(target[0] + wiggle, target[1])
                return s.execute(OVERLAY)

            until(overlay_shown, 30, "the drop overlay while the drag is over the window")
            rs.screenshot(s, "drop-overlay.png")
        finally:
            desktop.release()

        s.wait_for("return !!document.querySelector('.sheet .import-form')", timeout=60)
        self.assertEqual(s.execute("return document.querySelector('.sheet .import-file-name').textContent"), "Standup notes")
        self.assertEqual(s.execute("return document.querySelector('.sheet input[aria-label=\"Title\"]').value"), "Standup notes")
        self.assertFalse(s.execute(OVERLAY))
        rs.screenshot(s, "drop-dialog.png")


if __name__ == "__main__":
    unittest.main()
