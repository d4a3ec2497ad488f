"""A second brisel on the same home while the first records, that cannot reach the first over a
session bus (a second login or su, with a bus of its own; or no bus at all): it is refused the data
folder, shows its problem window as its only window for as long as the user reads it, builds no
page, and opens nothing in the data folder or the live meeting's folder. And the same with a lock
file that cannot be used as it is found."""

import glob
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import recording_support as rs
from harness import PrivateBus, brisel_env, descendants, end_process, until
from x11 import Desktop

SPEECH = "Good morning everyone. The quarterly numbers are in. Please send the figures to Anna before Friday."
REFUSED = "Brisel is already running"
# A user reads the refusal for a while before closing it; the pages, had they been made, would
# have run their start-up checks many times over by then.
READ_FOR_S = 20


def tree(folder):
    """Every entry below `folder`: folders by name, files with their bytes."""
    seen = {}
    for root, _, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        seen[rel + "/"] = "folder"
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                seen[os.path.join(rel, name)] = f.read()
    return seen


# The file calls (as strace names them) that only look at a path; every other one opens, makes,
# changes or removes something.
LOOKS = {"stat", "lstat", "fstat", "newfstatat", "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat",
         "statfs", "getxattr", "lgetxattr"}
CALL = re.compile(r'^\d+\s+(\w+)\((.*)$')


def touched(trace, folders, allowed):
    """The calls in an strace log that open or change a path inside one of `folders`, but for the
    paths in `allowed`."""
    found = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m or m.group(1) in LOOKS:
                continue
            for path in re.findall(r'"([^"]*)"', m.group(2)):
                path = os.path.normpath(path)
                if path in allowed:
                    continue
                if any(path == d or path.startswith(d + os.sep) for d in folders):
                    found.append(line.strip()[:300])
    return found


def program_pid(launcher):
    """The brisel process started below `launcher` (strace), once it runs."""
    def find():
        for pid in descendants(launcher.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(rs.BINARY):
                    return pid
            except OSError:
                pass
        return None
    return until(find, 30, "the second copy's process")


def windows_of(desktop, pid):
    """The titles of the mapped top-level windows the process `pid` shows."""
    atom = desktop.d.intern_atom("_NET_WM_PID")
    titles = []
    for w in desktop._windows():
        try:
            prop = w.get_full_property(atom, 0)
            if prop and prop.value[0] == pid and desktop.is_mapped(w):
                titles.append(w.get_wm_name())
        except Exception:
            continue
    return titles


def live_folder(home):
    """The folder of the one meeting being recorded in `home`, once there is one."""
    rec = rs.recordings_folder(home)
    names = [n for n in os.listdir(rec) if os.path.isdir(os.path.join(rec, n))] if os.path.isdir(rec) else []
    return os.path.join(rec, names[0]) if len(names) == 1 else None


def record_until_a_checkpoint(session, home, wav, first_line=True):
    """Starts a recording in the session's page and speaks into it until its folder holds a
    checkpoint (what a start-up recovery would join); answers the folder."""
    rs.wait_for_hook(session, "ready", timeout=90)
    rs.watch_worker(session)
    session.click(rs.wait_for_hook(session, "record", enabled=True, timeout=60))
    rs.confirm_consent(session)
    rs.wait_for_hook(session, "recording_screen", timeout=60)
    rs.play_into_microphone(wav)
    if first_line:
        rs.wait_for_first_line(session)

    def checkpoint():
        folder = live_folder(home)
        pieces = os.path.join(folder, ".checkpoints") if folder else None
        return pieces and os.path.isdir(pieces) and any(n.startswith("audio_chunk_") and n.endswith(".mp4") for n in os.listdir(pieces))
    until(checkpoint, 90, "the first checkpoint of the live recording")
    # The page's copy of the recording settles (the recovery leaves copies younger than 2 s).
    time.sleep(3)
    return live_folder(home)


def own_piece(name):
    """What the recording itself writes and removes as it goes."""
    return name.endswith((".partial", ".wav")) or (name.startswith(".checkpoints/audio_chunk_") and name.endswith(".mp4"))


def listing(folder):
    """The folder's files but the recording's own pieces, with their bytes."""
    return {k: v for k, v in tree(folder).items() if not own_piece(k.removeprefix("./"))}


class SecondCopyBesideARecording(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        if not shutil.which("strace"):
            self.skipTest("strace is needed to see what the second copy opens")
        self.home = rs.prepared_home("second-copy")
        self.wav = rs.speech_wav(SPEECH)
        self.session = None

    def tearDown(self):
        if self.session:
            rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def second_copy(self, bus_address, folders, name):
        """Starts a second brisel on the same home under strace, leaves its refusal open for
        READ_FOR_S, closes it; answers its exit status, standard error, the windows it showed, the
        processes it started and what it opened in `folders`."""
        trace = os.path.join(self.home, f"{name}.strace")
        env = dict(os.environ, HOME=self.home, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS=bus_address,
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        launcher = subprocess.Popen(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file", "-o", trace, rs.BINARY],
                                    env=env, stderr=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(launcher.stderr), daemon=True)
        reader.start()
        shown, children = [], []
        try:
            pid = program_pid(launcher)
            desktop = Desktop()
            until(lambda: desktop.find(REFUSED) is not None or launcher.poll() is not None, 90, "the refusal window")
            window = desktop.find(REFUSED)
            self.assertIsNotNone(window, "".join(lines))
            began = time.time()
            while time.time() - began < READ_FOR_S:
                self.assertIsNone(launcher.poll(), "the refused copy ended while its window was open")
                self.assertIsNotNone(desktop.find(REFUSED), "the refusal window went away by itself")
                shown.append(tuple(sorted(windows_of(desktop, pid))))
                children.extend(descendants(pid))
                time.sleep(1)
            desktop.request_close(window)
            code = launcher.wait(timeout=30)
        finally:
            if launcher.poll() is None:
                end_process(launcher)
            reader.join(timeout=10)
        data = rs.data_folder(self.home)
        opened = touched(trace, folders, {os.path.normpath(data), os.path.join(data, "brisel.lock")})
        return code, "".join(lines), set(shown), set(children), opened

    def test_the_refused_copy_shows_its_window_alone_and_changes_nothing(self):
        s = self.session = rs.start_session(self.home, "second-copy-first.log")
        live = record_until_a_checkpoint(s, self.home, self.wav)
        data = rs.data_folder(self.home)
        first = s.app_pids()
        self.assertTrue(first)
        second_login = os.path.join(self.home, "second-login")
        os.makedirs(second_login)
        bus = PrivateBus(second_login, os.environ, secret_service=False)
        try:
            for kind, address in (("its own bus", bus.address), ("no bus", "unix:path=" + os.path.join(self.home, "no-bus"))):
                with self.subTest(kind):
                    # The first copy is held still while the second runs: whatever changes then is
                    # the second's doing. Its lock and its recording stay.
                    for pid in first:
                        os.kill(pid, signal.SIGSTOP)
                    try:
                        before = (tree(data), tree(live))
                        code, err, shown, children, opened = self.second_copy(address, [data, rs.recordings_folder(self.home)],
                                                                              kind.replace(" ", "-"))
                        after = (tree(data), tree(live))
                    finally:
                        for pid in first:
                            os.kill(pid, signal.SIGCONT)
                    for was, now, where in ((before[0], after[0], "data folder"), (before[1], after[1], "live meeting's folder")):
                        changed = sorted(k for k in set(was) | set(now) if was.get(k) != now.get(k))
                        self.assertEqual(changed, [], f"changed in the {where}")
                    self.assertEqual(opened, [])
                    self.assertEqual(shown, {(REFUSED,)}, "the refusal is the only window")
                    self.assertEqual(children, set(), "the refused copy starts no web process or other program")
                    self.assertEqual(code, 1, err)
                    self.assertIn("Brisel is already running for this user.", err)
                    self.assertNotIn("Page loaded", err)
        finally:
            bus.close()
        self.assertTrue(s.invoke("is_recording"), "the first copy still records")
        with open(os.path.join(data, "logs", "brisel.log"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn("already running", f.read())


def press_mnemonic(desktop, window, letter):
    """Alt and the letter, in that window, as a user reaches a button from the keyboard."""
    desktop.focus(window)
    time.sleep(0.3)
    desktop.key_down("Alt_L")
    desktop.key(letter)
    desktop.key_up("Alt_L")


class UnusableLockFile(unittest.TestCase):
    """The data folder's lock file found unusable as it is while the first copy starts (a folder, a
    link to a file, a dangling link: each is set aside, the lock made afresh and held, and a second
    copy is refused), or a file system without locks (the second copy asks; started anyway, it leaves
    the live recording alone). Either way a second copy started while the first records changes
    nothing in the live folder and makes no row, and the first copy's meeting is whole after Done."""

    CASES = (("a folder", "folder"), ("a link to a file", "link"), ("a dangling link", "dangling"), ("flock answering ENOLCK", "no locks"))

    def setUp(self):
        rs.require_sound_server(self)
        self.wav = rs.speech_wav(SPEECH)

    def tearDown(self):
        os.remove(self.wav)

    def test_every_kind_of_unusable_lock(self):
        for name, kind in self.CASES:
            with self.subTest(name):
                home = rs.prepared_home("lock-" + kind.replace(" ", "-"))
                try:
                    self.beside_a_recording(home, kind)
                finally:
                    rs.remove_home(home)

    def beside_a_recording(self, home, kind):
        data = rs.data_folder(home)
        lock = os.path.join(data, "brisel.lock")
        target = os.path.join(home, "lock-target")
        if kind == "folder":
            os.mkdir(lock)
            with open(os.path.join(lock, "note"), "w") as f:
                f.write("kept")
        elif kind == "link":
            with open(target, "w") as f:
                f.write("not the lock's")
            os.symlink(target, lock)
        elif kind == "dangling":
            os.symlink(os.path.join(home, "nowhere"), lock)
        a = rs.start_session(home, f"lock-{kind.replace(' ', '-')}-A.log")
        second_login = os.path.join(home, "second-login")
        os.makedirs(second_login)
        bus = None
        try:
            live = record_until_a_checkpoint(a, home, self.wav, first_line=False)
            self.assertTrue(stat.S_ISREG(os.lstat(lock).st_mode), "the lock file is a file again")
            if kind == "folder":
                aside = glob.glob(lock + "-set-aside-*")
                self.assertEqual(len(aside), 1, os.listdir(data))
                with open(os.path.join(aside[0], "note")) as f:
                    self.assertEqual(f.read(), "kept")
            if kind == "link":
                with open(target) as f:
                    self.assertEqual(f.read(), "not the lock's")
            before, rows = listing(live), rs.meeting_count(home)
            bus = PrivateBus(second_login, os.environ, secret_service=False)
            extra = {"LD_PRELOAD": os.environ["BRISEL_FIXTURE_NO_LOCKS"]} if kind == "no locks" else {}
            b = rs.Launch(home, HOME=home, DBUS_SESSION_BUS_ADDRESS=bus.address, **extra)
            try:
                desktop = Desktop()
                title = "Brisel cannot make sure it is the only copy" if kind == "no locks" else REFUSED
                until(lambda: desktop.find(title) is not None or b.proc.poll() is not None, 90, f"the window '{title}'")
                window = desktop.find(title)
                self.assertIsNotNone(window, b.err())
                if kind == "no locks":
                    self.assertIn("Brisel cannot make sure it is the only copy using these meetings.", b.err())
                    press_mnemonic(desktop, window, "s")
                    # Started anyway: its page's start-up checks come to the live folder, and leave it.
                    until(lambda: "Checkpoint request refused: another copy of Brisel may be recording into it" in b.err()
                          or b.proc.poll() is not None, 120, "the second copy's start-up checks")
                    self.assertIsNone(b.proc.poll(), b.err())
                    time.sleep(5)
                else:
                    desktop.request_close(window)
            finally:
                code, err = b.end(patience=0 if kind == "no locks" else 30)
            self.assertEqual(listing(live), before, "the live folder is as it was")
            self.assertEqual(rs.meeting_count(home), rows, "no row was made")
            if kind == "no locks":
                self.assertIn("Page loaded", err)
            else:
                self.assertEqual(code, 1, err)
                self.assertIn("Brisel is already running for this user.", err)
            # The first copy goes on and says Done: its meeting is whole.
            self.assertTrue(a.invoke("is_recording"))
            a.click(rs.selector(a, "done"))
            # The stop waits for the transcription of what was said, which a loaded machine takes long over.
            meeting = rs.wait_following_worker(a, lambda: rs.saved_meeting_id(a), "the first copy's meeting saved")
            row, _ = rs.meeting_rows(home, meeting)
            self.assertEqual(os.path.normpath(row[1]), os.path.normpath(live))
            audio, pieces = os.path.join(live, "audio.mp4"), os.path.join(live, ".checkpoints")
            until(lambda: os.path.isfile(audio) and os.path.getsize(audio) > 0 and not (
                os.path.isdir(pieces) and any(n.startswith("audio_chunk_") for n in os.listdir(pieces))),
                120, "the meeting's audio with every checkpoint in it")
            self.assertEqual(rs.meeting_count(home), rows + 1)
        finally:
            rs.end_brisel(a)
            if bus:
                bus.close()


class LaunchHandedOverWhileTheCopyAsks(unittest.TestCase):
    """A launch with a file handed over (on the same bus) while the first copy shows its "Start
    anyway" window waits for the user's answer: started anyway, the copy takes its file in; quit,
    the launch says why nothing was opened."""

    def test_the_handed_over_file_waits_for_the_answer(self):
        title = "Brisel cannot make sure it is the only copy"
        for choice in ("start anyway", "quit"):
            with self.subTest(choice):
                home = rs.prepared_home("handed-over-" + choice.replace(" ", "-"))
                opened = os.path.join(home, "Team call.wav")
                with open(opened, "wb") as f:
                    f.write(b"RIFF" + b"\0" * 4000)
                login = os.path.join(home, "login")
                os.makedirs(login)
                bus = PrivateBus(login, os.environ, secret_service=False)
                env = {"HOME": home, "DBUS_SESSION_BUS_ADDRESS": bus.address, "LD_PRELOAD": os.environ["BRISEL_FIXTURE_NO_LOCKS"]}
                first = rs.Launch(home, **env)
                launch = None
                try:
                    desktop = Desktop()
                    until(lambda: desktop.find(title) is not None or first.proc.poll() is not None, 90, "the Start anyway window")
                    launch = subprocess.Popen([rs.BINARY, opened], env=brisel_env(home, **env), stderr=subprocess.PIPE, text=True)
                    # Handed over, it waits for the answer rather than ending at once.
                    until(lambda: "waits until this copy has started" in first.err() or launch.poll() is not None, 60, "the hand-over")
                    self.assertIsNone(launch.poll(), "the handed-over launch ended before the user answered")
                    if choice == "start anyway":
                        press_mnemonic(desktop, desktop.find(title), "s")
                        self.assertEqual(launch.wait(timeout=120), 0, launch.stderr.read())
                        until(lambda: "File opened from another app, ready to import" in first.err(), 60, "the file taken in")
                        inbox = glob.glob(os.path.join(home, "cache", "*", "import-inbox", "*", "Team call.wav"))
                        self.assertEqual(len(inbox), 1, first.err()[-2000:])
                    else:
                        desktop.request_close(desktop.find(title))
                        self.assertEqual(launch.wait(timeout=60), 1)
                        said = launch.stderr.read()
                        self.assertIn("Brisel did not start: Brisel cannot make sure it is the only copy using these meetings.", said)
                        self.assertIn("What you opened with it was not taken in", said)
                finally:
                    if launch and launch.poll() is None:
                        end_process(launch)
                    first.end(patience=0)
                    bus.close()
                    rs.remove_home(home)


if __name__ == "__main__":
    unittest.main(verbosity=2)
