"""The database at start-up, end to end: the real brisel binary, its page, its log and its file."""

import os
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import Session, remove_home, temp_home

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
IDENTIFIER = "brisel.recorder.app"


# The web view paints the page once its fonts are in; a screenshot before that shows only the
# background.
PAINTED = ("const done = arguments[arguments.length - 1];"
           "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")


def data_folder(home):
    return os.path.join(home, "data", IDENTIFIER)


def run_brisel(home, until=None):
    """Runs brisel without a driver. With `until`, stops it once its log holds that text (start-up
    under load can take many seconds, so no fixed wait); otherwise waits for it to end."""
    env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    proc = subprocess.Popen([BINARY], env=env, stderr=subprocess.PIPE, text=True)
    if until is None:
        _, err = proc.communicate(timeout=60)
        return proc.returncode, err
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    deadline = time.time() + 60
    while time.time() < deadline and proc.poll() is None and not any(until in line for line in list(lines)):
        time.sleep(0.1)
    # A moment past the line, so the program is in its main loop when the signal comes.
    time.sleep(0.5)
    proc.terminate()
    proc.wait(timeout=60)
    reader.join(timeout=10)
    return proc.returncode, "".join(lines)


def our_lines(err):
    """The program's own log lines (time stamp first), without the toolkit's chatter."""
    return [line for line in err.splitlines() if line[:4].isdigit() and "Z " in line[:40]]


class FirstLaunch(unittest.TestCase):
    """An empty data folder: the page is told, creates the database, and the next start opens it."""

    def test_first_launch_creates_the_database_and_the_next_start_opens_it(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        home = temp_home("firstlaunch")
        try:
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "first-launch.log"))
            try:
                # The page heard "first-launch-detected", called initialize_fresh_database and
                # then heard "database-initialized"; the setup shows where the database stands.
                session.wait_for("const p = document.querySelector('[data-app=\"setup\"] .database');"
                                 "return !!p && p.dataset.database === 'ready' && p.dataset.firstLaunchEvent === 'received';",
                                 timeout=30)
                session.execute_async(PAINTED)
                session.screenshot(os.path.join(ARTIFACTS, "first-launch.png"))
                self.assertEqual(session.invoke("check_first_launch"), ["ok", False])
                log = session.log_text()
                self.assertIn("Emitted first-launch-detected after delay", log)
                self.assertIn("Initializing fresh database", log)
                self.assertIn("Fresh database initialized successfully with default models", log)
            finally:
                # Ends the brisel it started and waits until it has gone, so the next start is not
                # taken for a second instance.
                session.close()

            database = os.path.join(data_folder(home), "meeting_minutes.sqlite")
            with sqlite3.connect(database) as db:
                settings = db.execute("SELECT id, provider, model, whisperModel, ollamaEndpoint FROM settings").fetchall()
                transcription = db.execute("SELECT id, provider, model FROM transcript_settings").fetchall()
            self.assertEqual(len(settings), 1)
            self.assertEqual(settings[0][:2], ("1", "builtin-ai"))
            self.assertIn(settings[0][2], ("qwen3.5:4b", "qwen3.5:2b"))
            self.assertEqual(settings[0][3:], ("large-v3", None))
            self.assertEqual(transcription, [("1", "parakeet", "parakeet-tdt-0.6b-v3-int8")])

            # The second start takes the normal path.
            code, err = run_brisel(home, until="Database initialized successfully")
            self.assertEqual(code, 0, err)
            self.assertIn("Database initialized successfully", err)
            self.assertNotIn("First launch detected", err)
            self.assertIn("Database cleanup completed successfully", err)
        finally:
            remove_home(home)


class DamagedDatabase(unittest.TestCase):
    def test_a_file_that_is_no_database_stops_start_up_with_its_reason_last(self):
        home = temp_home("baddb")
        try:
            folder = data_folder(home)
            os.makedirs(folder)
            with open(os.path.join(folder, "meeting_minutes.sqlite"), "wb") as f:
                f.write(b"this is no database" * 200)
            code, err = run_brisel(home)
            self.assertNotEqual(code, 0)
            reason = ("Failed to initialize database: Failed to initialize database manager: "
                      "error returned from database: (code: 26) file is not a database")
            lines = our_lines(err)
            self.assertTrue(lines and lines[-1].endswith("error app_lib: " + reason), "\n".join(lines[-5:]))
            self.assertEqual(err.rstrip().splitlines()[-1], reason)
            self.assertNotIn("Application cleanup complete", err)
            self.assertNotIn("AppState not available", err)
        finally:
            remove_home(home)


if __name__ == "__main__":
    unittest.main(verbosity=2)
