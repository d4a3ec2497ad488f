"""What the recording end-to-end tests share: a data folder ready to record in, speech played into
the private sound server's fake microphone, and the page's agreed DOM hooks.

Needs scripts/with-pulse-server around the run (BRISEL_PULSE_* in the environment), a display and a
session bus; scripts/run-tests provides all three for tests labelled e2e and audio.
"""

import contextlib
import os
import sqlite3
import subprocess
import tempfile
import time

from harness import Launch, Session, WebDriverError, brisel_env, remove_home, temp_home, until  # noqa: F401 (Launch, brisel_env, remove_home: for the tests)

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


def selector(session, hook):
    return HOOKS[hook]


def go_home(session, timeout=90):
    """Loads the home page anew and waits until it is the page shown: the page being left is
    marked first, so that no wait after this one finds what that page still shows (its Record
    button, gone by the time it is clicked)."""
    session.execute("window.__leftForHome = true; window.location.assign('/'); return true")
    until(lambda: session.execute("return !window.__leftForHome && document.readyState === 'complete'"), timeout,
          "the home page loaded anew", ignoring=(WebDriverError,))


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


def record_with_a_note(session, note):
    """Record (through the consent screen), then `note` typed on the notes sheet, which closes again."""
    session.click(wait_for_hook(session, "record", enabled=True, timeout=90))
    confirm_consent(session)
    wait_for_hook(session, "recording_screen", timeout=120)
    session.click("button[aria-label='Your notes']")
    session.type_text("input[aria-label=Note]", note + "\ue007")
    until(lambda: session.execute("return document.body.innerText.includes(arguments[0])", note), 10, "the note on the sheet")
    session.click_button("Hide notes")


def count(session, hook):
    return session.execute("return document.querySelectorAll(arguments[0]).length", selector(session, hook))


# The worker's progress as the page hears it: "transcription-progress" after every finished
# segment, "transcription-error" on a failure. Installed once per page, before Record.
WATCH_WORKER = """
if (!window.__e2eWorker) {
  const w = window.__e2eWorker = {completed: 0, errors: []};
  const bridge = window.__BRISEL_INTERNALS__;
  bridge.listen('transcription-progress', (e) => { w.completed = Number(e.payload.chunks_completed) || 0; });
  bridge.listen('transcription-error', (e) => { w.errors.push(String(e.payload.userMessage || e.payload.error)); });
}
return true;
"""

# The log line of each speech segment the capture hands to the worker.
SEGMENT_SENT = "Sending VAD segment"


def watch_worker(session):
    """Starts following the transcription worker's progress on this page (call it before Record)."""
    session.execute(WATCH_WORKER)


def worker_progress(session):
    """(segments sent to the worker, segments it finished, the errors it reported)."""
    w = session.execute("return window.__e2eWorker || null")
    if w is None:
        raise AssertionError("watch_worker() was not called on this page")
    return session.log_text().count(SEGMENT_SENT), w["completed"], w["errors"]


def wait_following_worker(session, done, what, stalled=300, heard_within=120):
    """Waits until `done()` answers something true, and answers it, for as long as the worker
    moves: a loaded machine can take a minute or more for one segment, so no fixed time is set
    for the whole wait. It fails when the worker reports an error, when no speech reached the
    worker `heard_within` s after the wait began, or when neither the worker's counts nor the
    answer of `done` changed for `stalled` s (one segment that long means the worker hangs)."""
    began = last_change = time.time()
    last = None
    while True:
        value = done()
        if value:
            return value
        sent, completed, errors = worker_progress(session)
        if errors:
            raise AssertionError(f"{what}: the worker reported {errors}")
        now = time.time()
        if (sent, completed) != last:
            last, last_change = (sent, completed), now
        if sent == 0 and now - began > heard_within:
            raise AssertionError(f"{what}: no speech segment reached the worker within {heard_within} s")
        if now - last_change > stalled:
            raise AssertionError(f"{what}: the worker moved no further for {stalled} s ({completed} of {sent} segments done)")
        time.sleep(0.25)


def wait_for_first_line(session):
    """Waits for the first live line while the worker works towards it; also fails when the
    worker has finished every segment it was sent and no line came of them."""
    finished_since = None

    def line_or_verdict():
        nonlocal finished_since
        if count(session, "live_line"):
            return True
        sent, completed, _ = worker_progress(session)
        if sent == 0 or completed < sent:
            finished_since = None
        elif finished_since is None:
            finished_since = time.time()
        elif time.time() - finished_since > 15:
            raise AssertionError(f"the worker finished all {sent} segments and no live line was shown")
        return False

    wait_following_worker(session, line_or_verdict, "the first live line")


def saved_meeting_id(session):
    """The id of the meeting the page moved on to: the processing page's ("/processing?id=..."), or the
    meeting page's that the processing page may already have handed over to; None while it has not."""
    return session.execute(
        "if (location.pathname === '/processing' || location.pathname === '/meeting-details')"
        " return new URLSearchParams(location.search).get('id');"
        "return null;")


def wait_for_processing_page(session, meeting_id, timeout=60):
    """Waits until the saved meeting's processing page shows, or has already handed over to the
    meeting page of the same meeting."""
    session.wait_for(
        "const id = new URLSearchParams(location.search).get('id');"
        "if (id !== arguments[0]) return false;"
        "if (location.pathname === '/processing') return !!document.querySelector('.processing-page');"
        "return location.pathname === '/meeting-details';",
        timeout=timeout, args=(meeting_id,))


def screenshot(session, name):
    """A screenshot once the page has painted what its DOM holds (fonts loaded, two frames drawn):
    taken at once, it can show the window before its first paint."""
    session.execute_async("const done = arguments[arguments.length - 1];"
                          "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
    session.screenshot(os.path.join(ARTIFACTS, name))


def prepared_home(name, user_folders=True):
    """A home whose data folder holds the database, "localWhisper"/"tiny" with its synthetic model
    and a completed onboarding, and whose videos folder (the recordings' parent) is its own.
    Without `user_folders` it names no videos or documents folder, as a fresh home does."""
    home = temp_home(name)
    data = data_folder(home)
    os.makedirs(data)
    subprocess.run([FIXTURE, data], check=True)
    os.makedirs(os.path.join(home, "config"))
    if user_folders:
        videos = os.path.join(home, "videos")
        os.makedirs(videos)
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


def start_session(home, log_name, extra_env=None, cwd=None, secret_service=True, notification_service=True):
    os.makedirs(ARTIFACTS, exist_ok=True)
    session = Session(BINARY, home, os.path.join(ARTIFACTS, log_name), extra_env=extra_env, cwd=cwd, secret_service=secret_service,
                      notification_service=notification_service)
    return session


def end_brisel(session, sig=15):
    """Ends the brisel this session started with `sig` (SIGKILL: as a crash would), then the
    session. Nothing else is signalled, a brisel of the same build that the user runs included."""
    session.signal_app(sig)
    session.wait_app_gone()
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
    """Fails `test` (a test case, or its class in setUpClass) when no private sound server runs."""
    if os.environ.get("BRISEL_PULSE_TEST_SERVER") != "1":
        raise AssertionError("run under scripts/with-pulse-server (scripts/run-tests does)")



CPU_CGROUPS = "/sys/fs/cgroup/cpu"


def can_slow_processes():
    """Whether this machine lets a test hold a process to a share of a core (cgroup v1's cpu
    controller, written as root)."""
    return os.access(os.path.join(CPU_CGROUPS, "cgroup.procs"), os.W_OK)


@contextlib.contextmanager
def slowed(pid, share=0.05):
    """Holds the process `pid`, every thread and the child programs it starts meanwhile, to `share`
    of one core, as a heavily loaded machine would; its web process, started before, runs on. A stop
    then waits for its last lines for as long as the hold lasts."""
    with open(f"/proc/{pid}/cgroup") as f:
        own = next(line.split(":", 2)[2].strip() for line in f if "cpu" in line.split(":", 2)[1].split(","))
    group = tempfile.mkdtemp(prefix="brisel-e2e-slow-", dir=CPU_CGROUPS)
    try:
        with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
            f.write("100000")
        with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
            f.write(str(max(1000, int(100000 * share))))
        # The sound server's client threads run in real time: a group may take them only with a
        # real-time share of its own.
        with open(os.path.join(group, "cpu.rt_runtime_us"), "w") as f:
            f.write(str(max(1000, int(1000000 * share))))
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(pid))
        yield
    finally:
        # Everything in the group goes back where the program was, then the group goes.
        with open(os.path.join(group, "cgroup.procs")) as f:
            held = [line.strip() for line in f if line.strip()]
        for one in held:
            try:
                with open(os.path.join(CPU_CGROUPS + own, "cgroup.procs"), "w") as f:
                    f.write(one)
            except ProcessLookupError:
                pass
        os.rmdir(group)
