"""The meeting page where its content is large or missing, on the real binary's web view: a selection
across a transcript of 10,000 lines (drawn only near the view) copies every line it spans, and
Select All copies them all; a recording that cannot be played, or is not there, says so on the
player and marks no line as playing; a title and a line of one long unbroken word wrap inside the
window; and Open the folder on a desktop without a file manager says why it did nothing."""

import os
import re
import shutil
import sqlite3
import subprocess
import time
import unittest

import recording_support as rs
from harness import until
from page_case import PageCase

LONG = 10_000
LINK = "https://example.com/" + "a1b2c3d4e5" * 15  # one word of 170 characters
WIDE_TITLE = "Quarterly planning with the whole product group and the notes from the call " + LINK
WIDE_TITLE = (WIDE_TITLE + " " + LINK)[:300]


def _insert(db, mid, title, lines, folder=None):
    now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() - 120))
    db.execute("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, folder_path) VALUES (?,?,?,?,?,?,?)",
               (mid, title, now, now, now, now, folder))
    db.executemany("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) VALUES (?,?,?,?,?,?,?)",
                   ((f"{mid}-{i:05d}", mid, text, now, i * 4.0, i * 4.0 + 3.5, 3.5) for i, text in enumerate(lines)))


def _aac(path, seconds):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:a", "aac",
                    "-b:a", "64k", path], check=True, timeout=120)


class MeetingPageLimits(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("meeting-limits")
        home = cls.home
        recordings = rs.recordings_folder(home)
        folders = {name: os.path.join(recordings, name) for name in ("Noise", "Cut short", "In pieces", "Empty folder")}
        for folder in folders.values():
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folders["Noise"], "audio.mp4"), "wb") as f:
            f.write(os.urandom(4096))
        whole = os.path.join(folders["Cut short"], "whole.mp4")
        _aac(whole, 60)
        with open(whole, "rb") as f:
            data = f.read()
        os.remove(whole)
        with open(os.path.join(folders["Cut short"], "audio.mp4"), "wb") as f:
            f.write(data[: len(data) // 2])  # the index of an MP4 is written at its end
        # A piece the start's own finishing of saved meetings' audio cannot join, so it stays in pieces.
        os.makedirs(os.path.join(folders["In pieces"], ".checkpoints"))
        with open(os.path.join(folders["In pieces"], ".checkpoints", "audio_chunk_000.mp4"), "wb") as f:
            f.write(os.urandom(2048))
        short = [f"Line {i}: we agreed the plan for next week." for i in range(12)]
        with sqlite3.connect(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite")) as db:
            _insert(db, "m-long", f"Meeting of {LONG} lines", (f"Line {i} of {LONG}: we agreed the plan for next week and the notes go out." for i in range(LONG)))
            _insert(db, "m-noise", "Noise for audio", short, folders["Noise"])
            _insert(db, "m-cut", "Recording cut short", short, folders["Cut short"])
            _insert(db, "m-pieces", "Audio in pieces", short, folders["In pieces"])
            _insert(db, "m-gone", "Audio gone", short, folders["Empty folder"])
            _insert(db, "m-text", "Imported transcript", short)
            _insert(db, "m-wide", WIDE_TITLE, ["Look here: " + LINK * 2] + short, folders["Empty folder"])
        cls.session = rs.start_session(cls.home, "meeting-limits.log")
        s = cls.session
        s._request("POST", f"/session/{s.id}/window/rect", {"width": 1240, "height": 812})
        rs.wait_for_hook(s, "ready", timeout=120)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def open_transcript(self, mid):
        self.go(f"/meeting-details?id={mid}&tab=transcript")
        self.session.wait_for(f"return !!document.querySelector(\"[data-line-id='{mid}-00005']\")", timeout=120)

    def keys(self, *chord):
        """Presses the keys of `chord` down in order and lets them go in reverse, as WebDriver keys."""
        down = [{"type": "keyDown", "value": k} for k in chord]
        up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.session._request("POST", f"/session/{self.session.id}/actions", {"actions": [{"type": "key", "id": "kb", "actions": down + up}]})

    def copied(self, previous):
        """The clipboard's text once a copy has replaced `previous`."""
        read = lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10).stdout
        return until(lambda: (lambda c: c if c and c != previous else None)(read()), 20, "a copy on the clipboard", every=0.2)

    def test_a_a_selection_across_the_long_transcript_copies_every_line_it_spans(self):
        s = self.session
        self.open_transcript("m-long")
        scroller = ("const row = document.querySelector('.transcript-line'); let p = row.parentElement;"
                    "while (p && !/(auto|scroll)/.test(getComputedStyle(p).overflowY)) p = p.parentElement; const sc = p || document.scrollingElement;")
        s.execute(scroller + "sc.scrollTop = 0; return true")
        s.wait_for("return !!document.querySelector(\"[data-line-id='m-long-00010'] .line-text\")")
        # Anchored at line 10, then scrolled on as a drag's auto-scroll does: line 10 leaves the
        # view (and the rows near it the page), and the selection is extended to a line in view.
        s.execute("const e = document.querySelector(\"[data-line-id='m-long-00010'] .line-text\"); const r = document.createRange();"
                  "r.setStart(e.firstChild, 0); r.collapse(true); getSelection().removeAllRanges(); getSelection().addRange(r); return true")
        for y in range(1500, 24001, 1500):
            s.execute(scroller + "sc.scrollTop = arguments[0]; return true", y)
            # The page follows the scroll within a frame or two: a drawn line meets the view again.
            s.wait_for("return [...document.querySelectorAll('.transcript-line')].some(r => { const b = r.getBoundingClientRect();"
                       " return b.bottom > 0 && b.top < innerHeight && +r.dataset.lineId.split('-').pop() > 10; })")
        drawn = s.execute("return [...document.querySelectorAll('.transcript-line')].map(e => +e.dataset.lineId.split('-').pop())")
        target = drawn[len(drawn) // 2]
        self.assertGreater(target, 300)
        s.execute("const e = document.querySelector(`[data-line-id='m-long-${String(arguments[0]).padStart(5, '0')}'] .line-text`);"
                  "getSelection().extend(e.firstChild, e.firstChild.length); return true", target)
        numbers = lambda text: [int(n) for n in re.findall(r"Line (\d+) of", text)]
        self.assertEqual(numbers(s.execute("return getSelection().toString()")), list(range(10, target + 1)))
        self.keys("\ue009", "c")
        copy = self.copied("")
        self.assertEqual(numbers(copy), list(range(10, target + 1)))
        self.assertTrue(copy.startswith("00:40 Line 10 of"), copy[:80])

        # Select All on the transcript takes its lines, and the copy holds all of them.
        s.execute("getSelection().removeAllRanges(); document.activeElement?.blur(); return true")
        self.keys("\ue009", "a")
        s.wait_for("const s = getSelection(); return s.rangeCount > 0 && !s.isCollapsed"
                   " && document.querySelector('.transcript-lines').contains(s.getRangeAt(0).commonAncestorContainer)")
        self.keys("\ue009", "c")
        everything = self.copied(copy)
        self.assertEqual(numbers(everything), list(range(LONG)))

    def player_after_presses(self, mid):
        """What the page says once Play and then a click on line 5 were pressed."""
        s = self.session
        self.open_transcript(mid)
        s.click(".meeting-player .player-toggle")
        s.wait_for("return !!document.querySelector('.player-problem')", timeout=60)
        s.click(f"[data-line-id='{mid}-00005'] .line-text")
        return s.execute("""
return {problem: document.querySelector('.player-problem')?.textContent,
        toasts: [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.innerText),
        playing: [...document.querySelectorAll('.transcript-line.is-highlighted')].map(e => e.dataset.lineId),
        toggle: document.querySelector('.player-toggle').getAttribute('aria-label'),
        footer: document.querySelector('.transcript-footer').textContent}""")

    def test_b_a_recording_that_cannot_be_played_says_so_and_plays_no_line(self):
        for mid in ("m-noise", "m-cut"):
            with self.subTest(mid):
                seen = self.player_after_presses(mid)
                self.assertEqual(seen["problem"], "This recording cannot be played: its file is damaged or was cut short.", seen)
                self.assertTrue(any("cannot be played" in t for t in seen["toasts"]), seen)
                self.assertEqual((seen["playing"], seen["toggle"]), ([], "Play"), seen)
                self.assertEqual(seen["footer"], "Edit fixes a word or the speaker.")

    def test_c_a_meeting_without_its_recording_says_what_is_missing(self):
        s = self.session
        cases = {
            "m-text": "This meeting has no recording, so there is nothing to hear.",
            "m-gone": "The recording is missing: the meeting's folder holds no audio file.",
            "m-pieces": "The recording is still in pieces, so there is nothing to hear yet. Finish the audio joins them.",
        }
        for mid, words in cases.items():
            with self.subTest(mid):
                self.open_transcript(mid)
                s.wait_for("return document.querySelector('.player-missing p')?.textContent === arguments[0]", args=(words,), timeout=30)
                self.assertEqual(s.execute("return [!!document.querySelector('.meeting-player'), document.querySelector('.transcript-footer').textContent,"
                                           " !!document.evaluate(\"//div[@class='player-missing']//button[normalize-space()='Finish the audio']\","
                                           " document, null, 9, null).singleNodeValue]"),
                                 [False, "Edit fixes a word or the speaker.", mid == "m-pieces"])
                s.click(f"[data-line-id='{mid}-00005'] .line-text")
                self.assertEqual(s.execute("return document.querySelectorAll('.transcript-line.is-highlighted').length"), 0)

    def test_d_a_long_title_and_an_unbroken_line_stay_inside_the_window(self):
        s = self.session
        self.go("/meeting-details?id=m-wide")
        s.wait_for("return !!document.querySelector('.meeting-title h1')", timeout=60)
        widths = s.execute("const c = document.querySelector('.meeting-content').getBoundingClientRect();"
                           "const h = document.querySelector('.meeting-title h1').getBoundingClientRect();"
                           "return [c.right, h.right, document.documentElement.scrollWidth, innerWidth]")
        self.assertLessEqual(widths[1], widths[0] + 1, widths)
        self.assertLessEqual(widths[2], widths[3], widths)
        self.open_transcript("m-wide")
        edit = s.execute("const b = document.querySelector(\"[data-line-id='m-wide-00000'] button\").getBoundingClientRect();"
                         "const c = document.querySelector('.meeting-content').getBoundingClientRect(); return [b.left, b.right, c.right, innerWidth]")
        self.assertGreater(edit[0], 0, edit)
        self.assertLessEqual(edit[1], min(edit[2], edit[3]) + 1, edit)

    @unittest.skipIf(shutil.which("gio") and subprocess.run(["gio", "mime", "inode/directory"], capture_output=True, text=True).stdout.startswith("Default"),
                     "this machine has a file manager for folders")
    def test_e_open_the_folder_without_a_file_manager_says_why(self):
        s = self.session
        self.go("/meeting-details?id=m-gone")
        s.click_button("More")
        s.click_xpath("//button[@role='menuitem'][normalize-space()='Open the folder']")
        toast = until(lambda: s.execute("return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.innerText).find(t => /folder/.test(t)) || null"),
                      20, "the toast of Open the folder")
        self.assertIn("no file manager", toast)
        self.assertIn(os.path.join(rs.recordings_folder(self.home), "Empty folder"), toast)


if __name__ == "__main__":
    unittest.main(verbosity=2)
