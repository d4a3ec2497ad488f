"""The database at start-up, end to end: the real brisel binary, its page, its log and its file."""

import hashlib
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Launch, Session, brisel_env, end_process, remove_home, temp_home, until
from x11 import Desktop

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
IDENTIFIER = "brisel.recorder.app"


# The web view paints the page once its fonts are in; a screenshot before that shows only the
# background.
PAINTED = ("const done = arguments[arguments.length - 1];"
           "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")


def data_folder(home):
    return os.path.join(home, "data", IDENTIFIER)


def problem_window(title, launch):
    """Waits for the program's own window with that title; answers it."""
    desktop = Desktop()
    until(lambda: desktop.find(title) is not None or launch.proc.poll() is not None, 60, f"the window '{title}'")
    window = desktop.find(title)
    if window is None:
        raise AssertionError(f"no window '{title}'; the program ended: {launch.err()}")
    return desktop, window


def run_brisel(home, stop_at=None):
    """Runs brisel without a driver. With `stop_at`, stops it once its log holds that text (start-up
    under load can take many seconds, so no fixed wait); otherwise waits for it to end."""
    env = brisel_env(home)
    proc = subprocess.Popen([BINARY], env=env, stderr=subprocess.PIPE, text=True)
    if stop_at is None:
        _, err = proc.communicate(timeout=60)
        return proc.returncode, err
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    try:
        until(lambda: proc.poll() is not None or any(stop_at in line for line in list(lines)), 60,
              lambda: f"brisel to log {stop_at!r} or end (it logged {len(lines)} lines)")
        # A moment past the line, so the program is in its main loop when the signal comes.
        time.sleep(0.5)
    finally:
        end_process(proc)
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
            code, err = run_brisel(home, stop_at="Database initialized successfully")
            self.assertEqual(code, 0, err)
            self.assertIn("Database initialized successfully", err)
            self.assertNotIn("First launch detected", err)
            self.assertIn("Database cleanup completed successfully", err)
        finally:
            remove_home(home)


class DamagedDatabase(unittest.TestCase):
    def test_a_file_that_is_no_database_is_copied_and_said_in_a_window(self):
        home = temp_home("baddb")
        try:
            folder = data_folder(home)
            os.makedirs(folder)
            original = b"this is no database" * 200
            with open(os.path.join(folder, "meeting_minutes.sqlite"), "wb") as f:
                f.write(original)
            launch = Launch(home)
            try:
                desktop, window = problem_window("Brisel cannot open your meetings", launch)
                until(lambda: "Failed to initialize database:" in launch.err(), 60, "the reason on standard error")
                desktop.request_close(window)
            finally:
                code, err = launch.end(patience=30)
            self.assertEqual(code, 1, err)
            self.assertIn("The file that should hold your meetings is not a database Brisel can read.", err)
            self.assertIn("Your meetings are kept in " + folder + ".", err)
            copies = [name for name in os.listdir(folder) if name.startswith("meeting_minutes-damaged-")]
            self.assertEqual(len(copies), 1, os.listdir(folder))
            with open(os.path.join(folder, copies[0], "meeting_minutes.sqlite"), "rb") as f:
                self.assertEqual(f.read(), original)
            self.assertIn("A copy of the database files as Brisel found them is in " + os.path.join(folder, copies[0]) + ".", err)
            reason = ("Failed to initialize database: Failed to initialize database manager: "
                      "error returned from database: (code: 26) file is not a database")
            lines = our_lines(err)
            self.assertTrue(lines and lines[-1].endswith("error app_lib: " + reason), "\n".join(lines[-5:]))
            self.assertNotIn("Application cleanup complete", err)
            self.assertNotIn("AppState not available", err)
        finally:
            remove_home(home)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def truncated_beside_its_log(folder):
    """The program's database cut to half by a crash, beside the log that alone holds the newest
    rows; answers the digests of the database and the log as they are left."""
    work = tempfile.mkdtemp(prefix="brisel-work-")
    try:
        subprocess.run([os.environ["BRISEL_FIXTURE_DB"], work], check=True, capture_output=True)
        live = os.path.join(work, "meeting_minutes.sqlite")
        db = sqlite3.connect(live)
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("CREATE TABLE meetings_in_the_log (id INTEGER PRIMARY KEY, body TEXT)")
        db.executemany("INSERT INTO meetings_in_the_log (body) VALUES (?)", [(f"row {i}",) for i in range(300)])
        db.commit()
        # What a crash leaves: the files as they are while the writer still has them open.
        os.makedirs(folder)
        for suffix in ("", "-wal", "-shm"):
            shutil.copyfile(live + suffix, os.path.join(folder, "meeting_minutes.sqlite" + suffix))
        db.close()
    finally:
        shutil.rmtree(work)
    database = os.path.join(folder, "meeting_minutes.sqlite")
    os.truncate(database, os.path.getsize(database) // 2 // 4096 * 4096 + 100)
    return {"meeting_minutes.sqlite": sha256(database), "meeting_minutes.sqlite-wal": sha256(database + "-wal")}


class DamagedBesideItsLog(unittest.TestCase):
    """A user who starts Brisel again and again on a damaged database beside its log: after every
    start one copy holds the database and the log byte for byte as they were found, and the window
    names it."""

    def test_every_start_names_one_copy_of_the_files_as_found(self):
        home = temp_home("damagedlog")
        try:
            folder = data_folder(home)
            found = truncated_beside_its_log(folder)
            first = None
            for start in range(1, 6):
                launch = Launch(home)
                try:
                    desktop, window = problem_window("Brisel cannot open your meetings", launch)
                    until(lambda: "A copy of the database files as Brisel found them is in" in launch.err(), 60, "the copy named")
                    desktop.request_close(window)
                finally:
                    code, err = launch.end(patience=30)
                self.assertEqual(code, 1, err)
                copies = [name for name in os.listdir(folder) if name.startswith("meeting_minutes-")]
                self.assertEqual(len(copies), 1, f"start {start}: {copies}")
                first = first or copies[0]
                self.assertEqual(copies[0], first, f"start {start}")
                self.assertTrue(first.startswith("meeting_minutes-damaged-"), first)
                kept = {name: sha256(os.path.join(folder, first, name)) for name in found}
                self.assertEqual(kept, found, f"start {start}")
                self.assertIn("A copy of the database files as Brisel found them is in " + os.path.join(folder, first) + ".", err)
        finally:
            remove_home(home)


class ShortOfMemory(unittest.TestCase):
    """A session whose address space is limited below what the web engine reserves as it starts:
    the program says so in plain words, on standard error, in its log and in a window, and ends
    with status 1 instead of aborting without a word."""

    def test_a_small_address_space_is_said_in_plain_words(self):
        home = temp_home("memory")
        try:
            for gigabytes in (1, 4):
                with self.subTest(f"{gigabytes} GB"):
                    launch = Launch(home, prefix=("prlimit", f"--as={gigabytes << 30}"))
                    try:
                        desktop, window = problem_window("Brisel cannot start", launch)
                        desktop.request_close(window)
                    finally:
                        code, err = launch.end(patience=30)
                    self.assertEqual(code, 1, err)
                    self.assertIn("There is not enough memory for Brisel to start.", err)
                    with open(os.path.join(data_folder(home), "logs", "brisel.log"), encoding="utf-8", errors="replace") as f:
                        self.assertEqual(f.read().count("There is not enough memory to start"), 1 if gigabytes == 1 else 2)
        finally:
            remove_home(home)


if __name__ == "__main__":
    unittest.main(verbosity=2)
