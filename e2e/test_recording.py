"""The road of one recording on the real binary: the home page, Record, speech into the fake
microphone showing up as live lines (the Silero detector and whisper.cpp over a synthetic model),
Done, and the meeting saved (its rows, audio.mp4, meeting.md) with the page moving on to it.
Screenshots of the home page and of the recording screen go to the artifacts folder."""

import os
import time
import unittest

import recording_support as rs

SPEECH = ("Good morning everyone. The quarterly numbers are in. "
          "After the break we will look at the budget for next year.")


class OneRecording(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("recording")
        self.wav = rs.speech_wav(SPEECH)
        self.session = rs.start_session(self.home, "recording.log")

    def tearDown(self):
        rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def test_speech_becomes_lines_and_done_saves_the_meeting(self):
        s = self.session
        rs.wait_for_hook(s, "ready")
        record = rs.wait_for_hook(s, "record", enabled=True)
        rs.screenshot(s, "home.png")

        rs.watch_worker(s)
        s.click(record)
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        # Lines come only from speech: nothing is shown before the microphone hears any.
        time.sleep(0.5)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        lines_shown = s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim())",
                                rs.selector(s, "live_line"))
        self.assertTrue(all(lines_shown), lines_shown)
        rs.screenshot(s, "recording.png")

        # The open notes sheet leaves Pause and Done where a click reaches them.
        s.click("button[aria-label='Your notes']")
        s.wait_for("return !!document.querySelector('.notes-sheet')")
        covered = s.execute("""
return ['button[aria-label="Pause recording"]', 'button[data-action="done"]'].filter((sel) => {
  const b = document.querySelector(sel);
  b.scrollIntoView({block: 'nearest'});
  const r = b.getBoundingClientRect();
  const sheet = document.querySelector('.notes-sheet').getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  const overlaps = r.bottom > sheet.top && r.top < sheet.bottom && r.right > sheet.left && r.left < sheet.right;
  return overlaps || !(hit && b.contains(hit));
});""")
        self.assertEqual(covered, [], "controls the open notes sheet covers")
        s.click_button("Hide notes")

        # The stop waits for the worker to finish what it was sent, then the page saves.
        s.click(rs.selector(s, "done"))
        meeting_id = rs.wait_following_worker(s, lambda: rs.saved_meeting_id(s), "the saved meeting's page")
        rs.wait_for_processing_page(s, meeting_id)

        meeting, lines = rs.meeting_rows(self.home, meeting_id)
        self.assertIsNotNone(meeting, meeting_id)
        self.assertGreaterEqual(len(lines), 1)
        self.assertTrue(all(line.strip() for line in lines), lines)
        folder = meeting[1]
        self.assertTrue(folder and folder.startswith(rs.recordings_folder(self.home)), folder)
        audio = os.path.join(folder, "audio.mp4")
        self.assertGreater(os.path.getsize(audio), 1000)
        with open(os.path.join(folder, "meeting.md"), encoding="utf-8") as f:
            markdown = f.read()
        self.assertIn(lines[0].strip(), markdown)
        self.assertFalse(os.path.exists(os.path.join(folder, ".checkpoints")), "the stop merged and removed the checkpoints")


if __name__ == "__main__":
    unittest.main()
