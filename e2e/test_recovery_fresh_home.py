"""A fresh home names no videos or documents folder, so the recordings go under the home folder
itself. A recording whose program is killed there after its first checkpoint is recovered by a
start from another working folder: the meeting is saved with its audio, and its folder is stored
absolute."""

import glob
import os
import signal
import sys
import tempfile
import time
import unittest

import recording_support as rs
from harness import until
from test_recovery import RECOVERY_LINES

SPEECH = "A fresh home has no videos folder. The recording must still be found after the crash."


class KilledRecordingInAFreshHome(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("fresh-home", user_folders=False)
        # The program's home is the fresh one; the two starts run from two other folders.
        self.env = {"HOME": self.home}
        self.first_cwd = tempfile.mkdtemp(prefix="brisel-first-cwd-")
        self.second_cwd = tempfile.mkdtemp(prefix="brisel-second-cwd-")
        self.wav = rs.speech_wav(SPEECH)
        self.session = None

    def tearDown(self):
        if self.session:
            rs.end_brisel(self.session)
        os.remove(self.wav)
        for folder in (self.home, self.first_cwd, self.second_cwd):
            rs.remove_home(folder)

    def test_a_start_from_another_folder_recovers_the_meeting_with_its_audio(self):
        recordings = os.path.join(self.home, "brisel-recordings")
        s = self.session = rs.start_session(self.home, "fresh-home-first.log", self.env, self.first_cwd)
        rs.wait_for_hook(s, "ready")
        rs.watch_worker(s)
        s.click(rs.wait_for_hook(s, "record", enabled=True))
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        time.sleep(0.5)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        shown = rs.count(s, "live_line")
        until(lambda: s.execute_async(RECOVERY_LINES) >= shown, 10, "the recovery copy")

        checkpoint = until(lambda: glob.glob(os.path.join(recordings, "*", ".checkpoints", "audio_chunk_*.mp4")),
                                120, "the first 30 s checkpoint under the home folder")[0]
        folder = os.path.dirname(os.path.dirname(checkpoint))
        self.assertEqual(os.listdir(self.first_cwd), [], "nothing is written where the program was started")

        rs.end_brisel(s, signal.SIGKILL)
        self.session = None

        s = self.session = rs.start_session(self.home, "fresh-home-second.log", self.env, self.second_cwd)
        meeting_id = until(lambda: rs.saved_meeting_id(s), 180, "the recovered meeting's page")
        meeting, lines = rs.meeting_rows(self.home, meeting_id)
        self.assertIsNotNone(meeting)
        self.assertTrue(os.path.isabs(meeting[1]), meeting[1])
        self.assertEqual(os.path.realpath(meeting[1]), os.path.realpath(folder))
        self.assertGreaterEqual(len(lines), shown)
        self.assertGreater(os.path.getsize(os.path.join(folder, "audio.mp4")), 1000)
        until(lambda: not os.path.exists(os.path.join(folder, ".checkpoints")), 20, "the checkpoints' removal")
        self.assertEqual(os.listdir(self.second_cwd), [])


if __name__ == "__main__":
    # A skip ends with 77, which CTest reports as skipped rather than passed.
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
