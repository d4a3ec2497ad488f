"""A recording's stop is the program's from the moment Done is pressed, whatever happens to the
window's pages, on the real binary with the private sound server. One table on the usual one-disk
home (the recordings, the data folder and the caches on one 240 MB tmpfs, made when the test runs as
root): the disk full from 5 s before Done and freed 30 s after it; full through Done and freed as
the program is quit, then started again; and, on any disk, the window's web processes killed right
after Done. In each, the pages never end by themselves (a full disk used to end them at Done), the
meeting is saved once, with its typed note, and shown (while the program runs; in the second row,
where the disk has no room until the quit, told that it is kept and then saved at the next start),
and its audio is the length of the recording's timer to within 1 s."""

import os
import shutil
import sqlite3
import subprocess
import time
import unittest

import recording_support as rs
from harness import until
from test_pages_come_back import kill_pages

NOTE = "Lena owns the rollout"
SPEECH = "Good morning everyone. The quarterly numbers are in. Please send the figures to Anna before Friday."
ENDED = "ended (the web process"


def meetings(home):
    """(id, title, folder, has the note) of every meeting; None while the database cannot be read."""
    try:
        with sqlite3.connect(f"file:{os.path.join(rs.data_folder(home), 'meeting_minutes.sqlite')}?mode=ro", uri=True, timeout=10) as db:
            return db.execute("SELECT m.id, m.title, m.folder_path, EXISTS (SELECT 1 FROM meeting_typed_notes n WHERE n.meeting_id = m.id AND n.text = ?)"
                              " FROM meetings m", (NOTE,)).fetchall()
    except sqlite3.Error:
        return None


def saved_meeting(home):
    """(id, title, folder) of the meeting saved with the note, or None."""
    found = [m[:3] for m in meetings(home) or [] if m[3]]
    return found[0] if found else None


def audio_seconds(folder):
    audio = os.path.join(folder, "audio.mp4")
    if not os.path.exists(audio):
        return None
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", audio], capture_output=True, text=True)
    try:
        return float(out.stdout.strip())
    except ValueError:
        return None


class StopOutlivesThePages(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("stop-outlives-pages")
        self.session = None
        self.mounted = False
        self.filler = None
        self.wav = rs.speech_wav(SPEECH)

    def tearDown(self):
        if self.session:
            try:
                rs.end_brisel(self.session)
            except Exception:
                pass
        if self.mounted:
            subprocess.run(["umount", "-l", self.home])
        os.remove(self.wav)
        rs.remove_home(self.home)

    def one_disk_home(self):
        """The whole home on one 240 MB tmpfs, its files moved onto it."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the one-disk home is a tmpfs mounted for the test")
        keep = self.home + ".before"
        os.rename(self.home, keep)
        os.makedirs(self.home)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=240m", "tmpfs", self.home], check=True)
        self.mounted = True
        for name in os.listdir(keep):
            src = os.path.join(keep, name)
            (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, os.path.join(self.home, name), symlinks=True)
        shutil.rmtree(keep)

    def full_for_five_seconds(self):
        """The disk full, and 5 s on (Done comes then)."""
        self.fill()
        time.sleep(5)

    def fill(self):
        self.filler = os.path.join(self.home, "zz-filler")
        subprocess.run(["dd", "if=/dev/zero", f"of={self.filler}", "bs=64k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        st = os.statvfs(self.home)
        self.assertLess(st.f_bavail * st.f_frsize, 1 << 20, "the disk is not full")

    def free(self):
        os.remove(self.filler)

    def start(self, name):
        self.session = s = rs.start_session(self.home, f"stop-outlives-pages-{name}.log")
        rs.wait_for_hook(s, "ready", timeout=120)
        return s

    def record_to_done(self, s, before_done=lambda: None):
        """Records about 20 s of speech with a typed note, presses Done and answers the timer's seconds
        as the stop found them (the back end holds the stop from the press, with its length)."""
        rs.watch_worker(s)
        rs.record_with_a_note(s, NOTE)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        for _ in range(2):
            rs.play_into_microphone(self.wav)
        before_done()
        # The timer as shown ("mm:ss", whole seconds), for a program that says no more than that.
        shown = s.execute("return document.querySelector('.recording-clock').innerText")
        s.click(rs.selector(s, "done"))

        def measured():
            state, held = s.invoke("recording_session_held_stop")
            return held.get("seconds") if state == "ok" and held else None

        try:
            return until(measured, 10, "the stop's length, held by the back end")
        except AssertionError:
            minutes, secs = shown.strip().split(":")[-2:]
            return int(minutes) * 60 + int(secs) + 0.5

    def kept_in_sight(self, s, what):
        """The meeting is listed, or the page says that it is kept and saved once there is room (the
        database may still take it, or part of it, when the recordings cannot: that is not up to the
        test; its note may follow once there is room)."""
        told = "return document.body.innerText.includes('saves it as soon as the disk has room')"
        until(lambda: meetings(self.home) or s.execute(told), 90, what)

    def assert_pages_never_ended(self, s):
        self.assertNotIn(ENDED, s.log_text(), "the window's pages ended")

    def assert_shown_once(self, s, meeting_id, title):
        rs.wait_for_processing_page(s, meeting_id, timeout=120)
        until(lambda: s.execute("return !!document.querySelector('aside') && document.querySelector('aside').innerText.includes(arguments[0])", title),
              30, "the meeting listed in the sidebar")
        self.assertEqual(len(meetings(self.home)), 1, "the take saved more than once")

    def assert_audio_follows_the_timer(self, folder, seconds):
        audio = until(lambda: audio_seconds(folder), 120, "the meeting's audio finished")
        self.assertAlmostEqual(audio, seconds, delta=1.0, msg=f"audio {audio:.2f} s for a timer of {seconds:.2f} s")

    def test_a_disk_full_at_done_and_freed_while_the_program_runs(self):
        self.one_disk_home()
        s = self.start("freed")
        seconds = self.record_to_done(s, self.full_for_five_seconds)
        self.kept_in_sight(s, "the meeting listed, or the word that it is saved once the disk has room")
        time.sleep(30)
        self.assert_pages_never_ended(s)
        self.free()
        meeting_id, title, folder = until(lambda: saved_meeting(self.home), 90, "the meeting saved once the disk has room")
        self.assert_shown_once(s, meeting_id, title)
        self.assert_audio_follows_the_timer(folder, seconds)
        self.assert_pages_never_ended(s)

    def test_a_disk_full_through_done_and_freed_as_the_program_is_quit(self):
        self.one_disk_home()
        s = self.start("full")
        seconds = self.record_to_done(s, self.full_for_five_seconds)
        self.kept_in_sight(s, "the meeting listed, or the word that it is kept")
        time.sleep(15)
        self.assert_pages_never_ended(s)
        # The user makes room and quits at once: what the stop held in memory goes to disk at the
        # quit, whatever the running program had time to save.
        self.free()
        rs.end_brisel(s)
        self.session = None
        s = self.start("restarted")
        meeting_id, title, folder = until(lambda: saved_meeting(self.home), 120, "the meeting saved")
        self.assert_shown_once(s, meeting_id, title)
        self.assert_audio_follows_the_timer(folder, seconds)

    def test_the_pages_killed_right_after_done(self):
        s = self.start("killed")
        seconds = self.record_to_done(s)
        mark = len(s.log_text())
        kill_pages(s)
        meeting_id, _, folder = until(lambda: saved_meeting(self.home), 150, "the meeting saved by the pages loaded again")
        # The driver went with the pages: what the page did is in the program's log. It loaded
        # again, saved the meeting from the back end's hold, read it for the sidebar and went to it.
        log = s.log_text()[mark:]
        self.assertIn("The pages of window 'main' ended (the web process crashed)", log)
        until(lambda: f"api_get_meeting called(native) for meeting_id: {meeting_id}" in s.log_text()[mark:], 60,
              "the page opening the saved meeting")
        self.assert_audio_follows_the_timer(folder, seconds)
        self.assertEqual(len(meetings(self.home)), 1, "the take saved more than once")


if __name__ == "__main__":
    unittest.main()
