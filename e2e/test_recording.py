"""The road of one recording on the real binary: the home page, Record, speech into the fake
microphone showing up as live lines (the Silero detector and whisper.cpp over a synthetic model),
Done, and the meeting saved (its rows, audio.mp4, meeting.md) with the page moving on to it.
Screenshots of the home page and of the recording screen go to the artifacts folder."""

import os
import subprocess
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


def seconds_of(clock):
    """"mm:ss" or "h:mm:ss" in seconds."""
    total = 0
    for part in clock.split(":"):
        total = total * 60 + int(part)
    return total


class AStopThatWaits(unittest.TestCase):
    """Done while the back end is held (a loaded machine): the stop waits for its last lines, and what
    the page shows of the recording's length must stand where the recording ended."""

    def setUp(self):
        rs.require_sound_server(self)
        if not rs.can_slow_processes():
            self.skipTest("holding the program to a share of a core needs cgroup v1's cpu controller, written as root")
        self.home = rs.prepared_home("recording-held-stop")
        self.wav = rs.speech_wav(SPEECH)
        self.session = rs.start_session(self.home, "recording-held-stop.log")

    def tearDown(self):
        rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def test_the_length_holds_from_done_and_the_sidebar_says_it_saves(self):
        s = self.session
        rs.wait_for_hook(s, "ready")
        rs.watch_worker(s)
        s.click(rs.wait_for_hook(s, "record", enabled=True))
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        # Ten seconds in at least: on a loaded machine the first line can come past the first minute.
        s.wait_for("const t = document.querySelector('[role=\"timer\"]').textContent;"
                   "return /^(\\d+:)?\\d\\d:\\d\\d$/.test(t) && !/^00:0\\d$/.test(t)", timeout=60)
        # Speech again, Done while it plays: its last segment is still to be transcribed.
        player = subprocess.Popen(["paplay", f"--device={os.environ['BRISEL_PULSE_MIC_SINK']}", self.wav])
        try:
            time.sleep(1.5)
            at_done = seconds_of(s.execute("return document.querySelector('[role=\"timer\"]').textContent"))
            s.click(rs.selector(s, "done"))
            shown = []
            with rs.slowed(s.app_pids()[0], share=0.25):
                # Watched for 20 s, whatever it shows meanwhile: a window to look in, not a wait.
                watch_ends = time.monotonic() + 20
                while time.monotonic() < watch_ends:
                    seen = s.execute("const v = document.querySelector('[data-screen=\"finishing\"] .processing-caption');"
                                     "const row = document.querySelector('[data-recording-row]');"
                                     "return [v ? v.textContent : null, row ? row.textContent : null];")
                    if seen[0] is not None:
                        shown.append(seen)
                    time.sleep(1)
        finally:
            player.wait(timeout=120)
        self.assertGreaterEqual(len(shown), 5, "the finishing view was gone before the held stop could be watched")
        lengths = sorted({seconds_of(caption.split(" ")[0]) for caption, _ in shown})
        self.assertTrue(all(abs(n - at_done) <= 1 for n in lengths), f"Done at {at_done} s; the finishing view showed {lengths}")
        self.assertEqual({row for _, row in shown}, {"Saving the meeting…"}, "the sidebar's row while the stop waits")

        meeting_id = rs.wait_following_worker(s, lambda: rs.saved_meeting_id(s), "the saved meeting's page")
        rs.wait_for_processing_page(s, meeting_id)
        saved = s.invoke("api_get_session", {"meetingId": meeting_id})[1]["duration"]
        self.assertLessEqual(abs(saved - at_done), 1.5, f"Done at {at_done} s; the meeting was saved with {saved} s")
        caption = s.execute("const v = document.querySelector('.processing-page .processing-caption'); return v ? v.textContent : null")
        if caption is not None:
            self.assertLessEqual(abs(seconds_of(caption.split(" ")[0]) - at_done), 1, caption)


if __name__ == "__main__":
    unittest.main()
