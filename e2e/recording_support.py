"""What the recording end-to-end tests share: a data folder ready to record in, speech played into
the private sound server's fake microphone, and the page's agreed DOM hooks.

Needs scripts/with-pulse-server around the run (BRISEL_PULSE_* in the environment), a display and a
session bus; scripts/run-tests provides all three for tests labelled e2e and audio.
"""

import os
import sqlite3
import subprocess
import tempfile

from harness import Session, brisel_pids, remove_home, temp_home  # noqa: F401 (remove_home: for the tests)

BINARY = os.environ["BRISEL_BIN"]
FIXTURE = os.environ["BRISEL_FIXTURE_RECORDING"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
IDENTIFIER = "brisel.recorder.app"

# The DOM hooks the pages keep for these tests.
HOOKS = {
    "ready": '[data-app="ready"]',
    "record": 'button[data-action="record"]',
    "recording_screen": '[data-screen="recording"]',
    "live_line": "[data-live-line]",
    "done": 'button[data-action="done"]',
    "consent_screen": '[data-screen="consent"]',
    "consent_record": 'button[data-action="consent-record"]',
    "consent_not_now": 'button[data-action="consent-not-now"]',
}
NOT_FOUND_TITLE = "404: This page could not be found."


def selector(session, hook):
    return HOOKS[hook]


def wait_for_hook(session, hook, timeout=30, enabled=False):
    """Waits until the hook is on the page (and enabled, when asked); answers its selector."""
    check = ("const el = document.querySelector(arguments[0]);"
             "return !!el && (!arguments[1] || !el.disabled);")
    session.wait_for(check, timeout=timeout, args=(HOOKS[hook], enabled))
    return HOOKS[hook]


def confirm_consent(session):
    """Where telling people is enough, the consent screen opens before the recording screen: its
    Record goes on to the recording."""
    wait_for_hook(session, "consent_screen", timeout=60)
    record = wait_for_hook(session, "consent_record", timeout=60, enabled=True)
    screenshot(session, "consent-relaxed.png")
    session.click(record)


def count(session, hook):
    return session.execute("return document.querySelectorAll(arguments[0]).length", selector(session, hook))


def saved_meeting_id(session):
    """The id of the meeting the page moved on to ("/processing?id=..."); None while it has not."""
    return session.execute(
        "if (location.pathname === '/processing') return new URLSearchParams(location.search).get('id');"
        "return null;")


def screenshot(session, name):
    """A screenshot once the page has painted what its DOM holds (fonts loaded, two frames drawn):
    taken at once, it can show the window before its first paint."""
    session.execute_async("const done = arguments[arguments.length - 1];"
                          "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
    session.screenshot(os.path.join(ARTIFACTS, name))


def prepared_home(name):
    """A home whose data folder holds the database, "localWhisper"/"tiny" with its synthetic model
    and a completed onboarding, and whose videos folder (the recordings' parent) is its own."""
    home = temp_home(name)
    data = data_folder(home)
    os.makedirs(data)
    subprocess.run([FIXTURE, data], check=True)
    videos = os.path.join(home, "videos")
    os.makedirs(videos)
    os.makedirs(os.path.join(home, "config"))
    with open(os.path.join(home, "config", "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_VIDEOS_DIR="{videos}"\n')
    return home


def data_folder(home):
    return os.path.join(home, "data", IDENTIFIER)


def recordings_folder(home):
    return os.path.join(home, "videos", "brisel-recordings")


def speech_wav(text):
    """A 16-bit WAV of `text` spoken by espeak-ng."""
    fd, path = tempfile.mkstemp(prefix="brisel-speech-", suffix=".wav")
    os.close(fd)
    subprocess.run(["espeak-ng", "-w", path, text], check=True)
    return path


def play_into_microphone(wav):
    """Plays the file into the sink behind the fake microphone; returns when it has been played."""
    subprocess.run(["paplay", f"--device={os.environ['BRISEL_PULSE_MIC_SINK']}", wav], check=True, timeout=120)


def start_session(home, log_name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    session = Session(BINARY, home, os.path.join(ARTIFACTS, log_name))
    return session


def end_brisel(session, sig=15):
    """Ends the driver's session and every brisel this test started (the binary under test is
    this build's own, so no other program matches its path)."""
    for pid in brisel_pids(BINARY):
        os.kill(pid, sig)
    session.close()


def meeting_rows(home, meeting_id):
    """(title, folder_path) of the meeting and its transcript texts."""
    with sqlite3.connect(os.path.join(data_folder(home), "meeting_minutes.sqlite")) as db:
        meeting = db.execute("SELECT title, folder_path FROM meetings WHERE id = ?", (meeting_id,)).fetchone()
        lines = [r[0] for r in db.execute("SELECT transcript FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time",
                                          (meeting_id,))]
    return meeting, lines


def meeting_count(home):
    with sqlite3.connect(os.path.join(data_folder(home), "meeting_minutes.sqlite")) as db:
        return db.execute("SELECT COUNT(*) FROM meetings").fetchone()[0]


def require_sound_server(test):
    if os.environ.get("BRISEL_PULSE_TEST_SERVER") != "1":
        test.fail("run under scripts/with-pulse-server (scripts/run-tests does)")

