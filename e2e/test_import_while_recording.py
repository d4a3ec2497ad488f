"""A file opened with the running program while a recording runs: the page says once that the
file opens when the recording is done, and the import dialog opens with it after the save."""

import os
import shutil
import subprocess
import tempfile
import unittest

import recording_support as rs

SPEECH = "Let us begin with the budget."
WAITING = "Your file is ready. It opens when this recording is done."

# Counts every toast that says WAITING, however often it is drawn again.
WATCH_TOASTS = """
if (!window.__e2eToasts) {
  const w = window.__e2eToasts = {waiting: 0};
  const seen = new WeakSet();
  const look = () => {
    for (const t of document.querySelectorAll('[data-sonner-toast]')) {
      if (!seen.has(t) && t.textContent.includes(arguments[0])) { seen.add(t); w.waiting += 1; }
    }
  };
  new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true});
  look();
}
return true;
"""


class ImportWhileRecording(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("import-while-recording")
        self.files = tempfile.mkdtemp(prefix="brisel-import-files-")
        self.speech = rs.speech_wav(SPEECH)
        self.opened = os.path.join(self.files, "Hallway chat.wav")
        shutil.copy(self.speech, self.opened)
        self.session = rs.start_session(self.home, "import-while-recording.log")

    def tearDown(self):
        rs.end_brisel(self.session)
        os.remove(self.speech)
        rs.remove_home(self.home)
        shutil.rmtree(self.files, ignore_errors=True)

    def test_the_file_waits_for_the_recording_and_opens_after_the_save(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=60)
        record = rs.wait_for_hook(s, "record", enabled=True)
        rs.watch_worker(s)
        s.click(record)
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        s.execute(WATCH_TOASTS, WAITING)

        second = subprocess.run([rs.BINARY, self.opened], env=s.env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        s.wait_for("return window.__e2eToasts.waiting > 0", timeout=60)
        self.assertFalse(s.execute("return !!document.querySelector('.sheet .import-form')"), "no dialog over the recording")
        rs.screenshot(s, "import-while-recording.png")

        rs.play_into_microphone(self.speech)
        # The toast area is at the bottom centre, over the recording screen's buttons, until the
        # notice times out.
        s.wait_for("return !document.querySelector('[data-sonner-toast]')", timeout=60)
        s.click(rs.selector(s, "done"))
        rs.wait_following_worker(s, lambda: rs.saved_meeting_id(s), "the saved meeting's page")
        s.wait_for("return !!document.querySelector('.sheet .import-form')", timeout=120)
        self.assertEqual(s.execute("return document.querySelector('.sheet .import-file-name').textContent"), "Hallway chat")
        self.assertEqual(s.execute("return window.__e2eToasts.waiting"), 1, "the waiting notice is shown once")


if __name__ == "__main__":
    unittest.main()
