"""A recording whose program is killed after more than 30 s (so audio checkpoints exist) is saved
at the next start by the page-side recovery: its lines from the page's recovery copy, its audio
rebuilt from the checkpoints, and the page moves on to the meeting."""

import glob
import os
import signal
import sys
import time
import unittest

import recording_support as rs
from harness import until

SPEECH = "This meeting will be cut short. Everything said before the crash must still be saved."

# The page's recovery copy: how many lines it holds (0 when it holds none, or no copy exists).
# The database is looked up first: opening one that does not exist would create it empty and
# keep the page from ever setting it up.
RECOVERY_LINES = """
const done = arguments[arguments.length - 1];
(async () => {
  const names = (await indexedDB.databases()).map(d => d.name);
  if (!names.includes('BriselRecoveryDB')) return 0;
  const db = await new Promise((ok, fail) => {
    const r = indexedDB.open('BriselRecoveryDB');
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
  try {
    if (!db.objectStoreNames.contains('transcripts')) return 0;
    return await new Promise((ok, fail) => {
      const r = db.transaction('transcripts').objectStore('transcripts').count();
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
  } finally { db.close(); }
})().then(done, e => done(-1));
"""


class KilledRecording(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("recovery")
        self.wav = rs.speech_wav(SPEECH)
        self.session = None

    def tearDown(self):
        if self.session:
            rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def test_the_next_start_saves_the_lines_and_the_audio(self):
        s = self.session = rs.start_session(self.home, "recovery-first.log")
        rs.wait_for_hook(s, "ready")
        rs.watch_worker(s)
        s.click(rs.wait_for_hook(s, "record", enabled=True))
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        time.sleep(0.5)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        shown = rs.count(s, "live_line")

        # The page keeps its own copy of every line shown; the next start saves from it.
        until(lambda: s.execute_async(RECOVERY_LINES) >= shown, 10, "the recovery copy")

        checkpoint = until(
            lambda: glob.glob(os.path.join(rs.recordings_folder(self.home), "*", ".checkpoints", "audio_chunk_*.mp4")),
            75, "the first 30 s checkpoint")[0]
        folder = os.path.dirname(os.path.dirname(checkpoint))

        rs.end_brisel(s, signal.SIGKILL)
        self.session = None
        self.assertFalse(os.path.exists(os.path.join(folder, "audio.mp4")))
        self.assertEqual(rs.meeting_count(self.home), 0)

        s = self.session = rs.start_session(self.home, "recovery-second.log")
        meeting_id = until(lambda: rs.saved_meeting_id(s), 120, "the recovered meeting's page")
        rs.wait_for_processing_page(s, meeting_id)

        meeting, lines = rs.meeting_rows(self.home, meeting_id)
        self.assertIsNotNone(meeting)
        self.assertEqual(os.path.realpath(meeting[1]), os.path.realpath(folder))
        self.assertGreaterEqual(len(lines), shown)
        self.assertGreater(os.path.getsize(os.path.join(folder, "audio.mp4")), 1000)
        self.assertTrue(os.path.exists(os.path.join(folder, "meeting.md")))
        until(lambda: not os.path.exists(os.path.join(folder, ".checkpoints")), 20, "the checkpoints' removal")


if __name__ == "__main__":
    # A skip ends with 77, which CTest reports as skipped rather than passed.
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
