"""Bringing a recording in through the pages on the real binary: `/import?path=` with an espeak-ng
WAV opens the dialog with the file and its suggested title, "Write it up" runs the real import
(whisper.cpp over the synthetic model) through its stages to the sidebar's done line, and the
meeting it made opens from the list with its transcript lines stored. A file that is no recording
shows the back end's error in the dialog, and closing the dialog leaves a file outside the import
inbox where it was; a file opened with the running program opens the dialog from the inbox, whose
copy a dialog closed unused deletes."""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import recording_support as rs
from harness import until

SPEECH = "The budget for next year is agreed. Anna sends the numbers on Friday."
TITLE = "Budget review"

# The import's progress as the page hears it, kept from before the start.
WATCH_IMPORT = """
if (!window.__e2eImport) {
  const w = window.__e2eImport = {stages: [], errors: []};
  const bridge = window.__BRISEL_INTERNALS__;
  bridge.listen('import-progress', (e) => { const s = e.payload && e.payload.stage; if (s && !w.stages.includes(s)) w.stages.push(s); });
  bridge.listen('import-error', (e) => { w.errors.push(String(e.payload && e.payload.error)); });
}
return true;
"""

SHEET = ".sheet"


def open_import_route(session, path):
    session.navigate("brisel://localhost/import?path=" + urllib.parse.quote(path, safe=""))


class ImportThroughThePages(unittest.TestCase):
    def setUp(self):
        self.home = rs.prepared_home("import")
        self.files = tempfile.mkdtemp(prefix="brisel-import-files-")
        self.wav = os.path.join(self.files, f"{TITLE}.wav")
        spoken = rs.speech_wav(SPEECH)
        shutil.move(spoken, self.wav)
        self.session = rs.start_session(self.home, "import.log")

    def tearDown(self):
        rs.end_brisel(self.session)
        rs.remove_home(self.home)
        shutil.rmtree(self.files, ignore_errors=True)

    def wait_sheet_gone(self):
        self.session.wait_for("return !document.querySelector(arguments[0])", timeout=30, args=(SHEET,))

    def test_a_bad_file_shows_its_error_and_a_speech_file_becomes_a_meeting(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=60)

        # Not a recording: the back end's text is the dialog's alert line; closing the dialog
        # leaves the file, which is not the import inbox's.
        broken = os.path.join(self.files, "broken.wav")
        with open(broken, "wb") as f:
            f.write(b"this is not a wave file" * 100)
        open_import_route(s, broken)
        s.wait_for("const a = document.querySelector('.sheet .import-empty [role=\"alert\"]');"
                   "return !!a && a.textContent.trim().length > 0", timeout=60)
        alert = s.execute("return document.querySelector('.sheet .import-empty [role=\"alert\"]').textContent")
        self.assertNotIn("Failed to validate file", alert)
        rs.screenshot(s, "import-bad-file.png")
        s.type_text(".sheet .import-row", "\ue00c")  # Escape
        self.wait_sheet_gone()
        self.assertTrue(os.path.exists(broken))

        # The route leaves for the home page in place of itself: the load of `/import` is the
        # one entry it adds to the history.
        entries = s.execute("return history.length")
        open_import_route(s, self.wav)
        s.wait_for("return !!document.querySelector('.sheet .import-form')", timeout=60)
        self.assertEqual(s.execute("return location.pathname"), "/")
        self.assertEqual(s.execute("return history.length"), entries + 1)
        self.assertEqual(s.execute("return document.querySelector('.sheet .import-file-name').textContent"), TITLE)
        self.assertEqual(s.execute("return document.querySelector('.sheet input[aria-label=\"Title\"]').value"), TITLE)
        self.assertRegex(s.execute("return document.querySelector('.sheet .import-file-line').textContent"), r"^\d+ (min|s) · \d+ (MB|KB)$")
        rs.screenshot(s, "import-dialog.png")

        s.execute(WATCH_IMPORT)
        s.click('button[data-action="import-submit"]')
        self.wait_sheet_gone()
        # A short file may be read before a poll sees the running row: the stages heard say the
        # import ran through them; the done line ends it.
        s.wait_for("return !!document.querySelector('[data-import=\"done\"]') || window.__e2eImport.errors.length > 0",
                   timeout=600)
        watched = s.execute("return window.__e2eImport")
        self.assertEqual(watched["errors"], [])
        self.assertIn("transcribing", watched["stages"])
        self.assertIn("saving", watched["stages"])
        self.assertEqual(s.execute("return document.querySelector('[data-import=\"done\"]').textContent.trim()"),
                         f"{TITLE} is imported.")
        rs.screenshot(s, "import-done.png")

        # The meeting it made is in the list and opens from it.
        row = ("//a[contains(@class,'session-row')][.//*[contains(@class,'session-title')]"
               "[starts-with(normalize-space(), '%s')]]" % TITLE)
        s.wait_for("return !!document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue",
                   timeout=30, args=(row,))
        s.click_xpath(row)
        s.wait_for("return location.pathname === '/meeting-details'", timeout=30)
        meeting_id = s.execute("return new URLSearchParams(location.search).get('id')")
        meeting, lines = rs.meeting_rows(self.home, meeting_id)
        self.assertIsNotNone(meeting, meeting_id)
        self.assertEqual(meeting[0], TITLE)
        self.assertGreaterEqual(len(lines), 1)
        self.assertTrue(all(line.strip() for line in lines), lines)
        # Back goes to the home page the route left for.
        s.execute("history.back()")
        s.wait_for("return location.pathname === '/'", timeout=30)
        self.assertFalse(s.execute("return !!document.querySelector(arguments[0])", SHEET))
        # The source file is the user's: the import read it where it sits.
        self.assertTrue(os.path.exists(self.wav))

        # A file opened with the running program comes through its import inbox; closing the
        # dialog unused deletes the inbox's copy and nothing else.
        opened = os.path.join(self.files, "Hallway chat.wav")
        shutil.copy(self.wav, opened)
        second = subprocess.run([rs.BINARY, opened], env=s.env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        s.wait_for("return !!document.querySelector('.sheet .import-form')", timeout=60)
        self.assertEqual(s.execute("return document.querySelector('.sheet .import-file-name').textContent"), "Hallway chat")
        inbox = os.path.join(self.home, "cache", rs.IDENTIFIER, "import-inbox")
        self.assertEqual([name for _, _, names in os.walk(inbox) for name in names], ["Hallway chat.wav"])
        s.type_text('.sheet input[aria-label="Title"]', "\ue00c")  # Escape
        self.wait_sheet_gone()
        until(lambda: not any(names for _, _, names in os.walk(inbox)), 30,
              lambda: f"the import inbox emptied (it holds {[name for _, _, names in os.walk(inbox) for name in names]})")
        self.assertEqual([name for _, _, names in os.walk(inbox) for name in names], [])
        self.assertTrue(os.path.exists(opened))
        self.assertTrue(os.path.exists(self.wav))


if __name__ == "__main__":
    unittest.main()
