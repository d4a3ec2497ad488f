"""The hold chord Ctrl+Alt typed with XTest on the real program under openbox, heard by its real key
listener, with speech playing into the private sound server's fake microphone. Every capture
stream the program opens is seen as it comes and goes on the sound server.

Inside a desktop shortcut (Ctrl+Alt+T, +Left, +Delete, +L, +Escape) typed at a natural pace the
microphone never opens and nothing is pasted; held a full second before the letter, the dictation
that began is dropped unpasted and its stream closes at once. Inside a gesture that is not the
chord alone (a third modifier, a letter, a drag, the wheel), with the chord held on alone after it
for any time, the microphone never opens. Held alone, the chord dictates from the moment the status
window says listening; let go at once it starts nothing; with Space it latches hands-free at once."""

import datetime
import os
import re
import subprocess
import threading
import time
import unittest

import recording_support as rs
from harness import until
from x11 import PrivateDesktop

SPEECH = "Can you hear me now. This is a private remark about the budget."
MODIFIERS = ("Control_L", "Alt_L")
# What a dictation the chord started leaves in the log.
STARTED = "Dictation: starting session on microphone"
# What the dispatcher logs the moment the held chord arms, before it handles the next key.
ARMED = "Dictation: the hold chord armed"
DROPPED = ("Dictation: cancelled, nothing is transcribed", "Dictation: cancelled while starting, nothing is transcribed")
# A dictation ends once its words are pasted (the paste's own Ctrl+V comes through the key listener)
# or it has none to paste.
ENDED = ("Dictation: inserted", "nothing to insert", "Dictation: failed to insert text", "Dictation: transcription failed")


class CaptureStreams:
    """The sound server's capture streams (source outputs) as they come and go, heard through
    `pactl subscribe` from before the program starts: (monotonic time, "new" or "remove", id),
    and the application that opened each stream seen while it lived."""

    EVENT = re.compile(r"Event '(new|remove)' on source-output #(\d+)")

    def __init__(self):
        self.events = []
        self.owners = {}
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["stdbuf", "-oL", "pactl", "subscribe"], stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for text in self.process.stdout:
            found = self.EVENT.search(text)
            if not found:
                continue
            kind, number = found.group(1), int(found.group(2))
            with self.lock:
                self.events.append((time.monotonic(), kind, number))
            if kind == "new":
                self._note_owner(number)

    def _note_owner(self, number):
        listing = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True, timeout=30).stdout
        for block in listing.split("Source Output #")[1:]:
            if block.split("\n", 1)[0].strip() == str(number):
                owner = re.search(r'application\.name = "([^"]*)"', block)
                with self.lock:
                    self.owners[number] = owner.group(1) if owner else "?"

    def since(self, moment, kind):
        with self.lock:
            return [(at, number) for at, k, number in self.events if k == kind and at >= moment]

    def owner(self, number):
        with self.lock:
            return self.owners.get(number)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class HoldChordOnTheDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rs.require_sound_server(cls)
        cls.desktop = PrivateDesktop(["openbox"])
        cls.streams = CaptureStreams()
        cls.home = rs.prepared_home("dictation-keys")
        cls.wav = rs.speech_wav(SPEECH)
        cls.session = None
        try:
            cls.session = rs.start_session(cls.home, "dictation-keys.log", extra_env={"DISPLAY": cls.desktop.name})
            s = cls.session
            rs.wait_for_hook(s, "ready", timeout=120)
            backend = s.invoke("get_dictation_backend_status")
            assert backend[0] == "ok" and backend[1]["backend"] == "native", backend
            # A field that fills the page holds the focus: whatever a dictation pastes lands there.
            s.execute("const t = document.createElement('textarea'); t.id = '__keys_field';"
                      "t.style.cssText = 'position:fixed;inset:0;z-index:99999';"
                      "document.body.appendChild(t); t.focus();"
                      "window.__hudStates = [];"
                      "window.__BRISEL_INTERNALS__.listen('dictation-hud-state', e => window.__hudStates.push(e.payload));"
                      "return true")
            window = until(lambda: cls.desktop.find("Brisel"), 30, "the main window")
            x, y = cls.desktop.origin(window)
            width, height = cls.desktop.size(window)
            cls.desktop.click(x + width // 2, y + height // 2)
            s.wait_for("return document.activeElement && document.activeElement.id === '__keys_field'")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            rs.end_brisel(cls.session)
        cls.streams.close()
        cls.desktop.close()
        os.remove(cls.wav)
        rs.remove_home(cls.home)

    def field(self):
        return self.session.execute("return document.getElementById('__keys_field').value")

    def clear_field(self):
        self.session.execute("const t = document.getElementById('__keys_field'); t.value = ''; t.focus(); window.__hudStates = []; return true")

    def log_since(self, mark):
        return self.session.log_text()[mark:]

    def chord(self, down):
        for key in (MODIFIERS if down else reversed(MODIFIERS)):
            (self.desktop.key_down if down else self.desktop.key_up)(key)

    def released(self, mark):
        """Waits until the listener has reported both modifiers let go since `mark`."""
        until(lambda: self.log_since(mark).count("token=Control pressed=false") >= 1
              and self.log_since(mark).count("token=Alt pressed=false") >= 1, 30, "the chord let go")

    def speak(self):
        return subprocess.Popen(["paplay", f"--device={os.environ['BRISEL_PULSE_MIC_SINK']}", self.wav])

    def test_a_shortcuts_typed_at_a_natural_pace_open_no_microphone(self):
        for letter in ("t", "Left", "Delete", "l", "Escape"):
            for pause in (0.03, 0.2, 0.4, 1.0):
                with self.subTest(shortcut=f"Ctrl+Alt+{letter}", pause=pause):
                    self.clear_field()
                    mark = len(self.session.log_text())
                    player = self.speak()
                    try:
                        began = time.monotonic()
                        self.chord(True)
                        time.sleep(pause)  # the user's pause before the letter
                        pressed, pressed_at = time.monotonic(), time.time()
                        self.desktop.key_down(letter)
                        time.sleep(0.08)
                        self.desktop.key_up(letter)
                        time.sleep(1.0)  # the modifiers stay down a moment, as a user's do
                        released_at = time.time()
                        self.chord(False)
                        self.released(mark)
                    finally:
                        player.terminate()
                        player.wait(timeout=60)
                    if pause < 0.6:
                        self.assertEqual(self.streams.since(began, "new"), [], "no capture stream opened")
                        self.assertNotIn(STARTED, self.log_since(mark))
                    else:
                        until(lambda: any(d in self.log_since(mark) for d in DROPPED), 60, "the dictation dropped")
                        opened = until(lambda: self.streams.since(began, "new"), 30, "the capture stream the armed chord opened")
                        self.assertEqual(len(opened), 1, opened)
                        closed = until(lambda: [at for at, number in self.streams.since(began, "remove") if number == opened[0][1]],
                                       30, "the capture stream closed")
                        # The letter, not the modifiers' release, ends it: the drop is told while they are
                        # still down (how soon after the letter depends on the machine's load, not on the rule).
                        joined = [l for l in self.log_since(mark).splitlines() if "joined" in l]
                        self.assertTrue(joined, "the letter is told as joining the chord")
                        told_at = datetime.datetime.strptime(joined[0].split()[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                            tzinfo=datetime.timezone.utc).timestamp()
                        self.assertLess(told_at, released_at,
                                        f"the letter drops the dictation before the modifiers are let go (pressed at {pressed_at:.3f}, "
                                        f"let go at {released_at:.3f}; {joined[0][:90]})")
                        self.assertTrue(closed, "the capture stream closed")
                    log = self.log_since(mark)
                    self.assertFalse(any(end in log for end in ENDED + ("Dictation: transcribed", "no speech detected")),
                                     "nothing is transcribed or pasted")
                    self.assertEqual(self.field(), "")

    def back_to_the_window(self, window, x, y):
        """Ctrl+Alt with the wheel is openbox's own switch of workspaces: back to the one the window
        is on, and the keyboard back to the window (openbox gives it to a window of its own)."""
        desktop = self.desktop
        if desktop.workspace() != 0:
            desktop.go_to_workspace(0)
            until(lambda: desktop.workspace() == 0 and desktop.is_mapped(window), 20, "the window's workspace again")
        until(lambda: desktop.has_keyboard(window) or desktop.click(x, y), 20, "the keyboard back in the window", every=0.5)

    def test_aa_gestures_beside_the_chord_open_no_microphone_however_long_it_is_held_after(self):
        """Ctrl+Alt down, at 0.2 s a gesture that is not the chord alone, which ends first; then the
        chord alone held on for the pause. It is no fresh press of the chord: nothing arms."""
        desktop = self.desktop
        window = desktop.find("Brisel")
        x, y = desktop.origin(window)
        width, height = desktop.size(window)
        px, py = x + width // 2, y + height // 2

        def extra_modifier(name, letter):
            def gesture():
                desktop.key_down(name)
                time.sleep(0.15)
                if letter:
                    desktop.key_down("Left")
                    time.sleep(0.08)
                    desktop.key_up("Left")
                    time.sleep(0.15)
                else:
                    time.sleep(0.3)
                desktop.key_up(name)
            return gesture

        def drag():
            desktop.press(1)
            for step in range(8):
                desktop.move(px + 12 * step, py + 4 * step)
                time.sleep(0.05)
            desktop.release(1)

        def wheel():
            for _ in range(3):
                desktop.press(4)
                desktop.release(4)
                time.sleep(0.1)

        gestures = {"Shift and Left, Shift let go first": extra_modifier("Shift_L", True),
                    "Super and Left, Super let go first": extra_modifier("Super_L", True),
                    "a third modifier alone, let go first": extra_modifier("Shift_L", False),
                    "a mouse drag": drag, "the wheel": wheel}
        for name, gesture in gestures.items():
            for pause in (0.2, 0.6, 1.2):
                with self.subTest(gesture=name, pause=pause):
                    self.clear_field()
                    desktop.move(px, py)
                    mark = len(self.session.log_text())
                    player = self.speak()
                    try:
                        began = time.monotonic()
                        self.chord(True)
                        time.sleep(0.2)
                        gesture()
                        time.sleep(pause)  # the chord alone, held on after the gesture
                        self.chord(False)
                        self.released(mark)
                    finally:
                        player.terminate()
                        player.wait(timeout=60)
                        self.back_to_the_window(window, px, py)
                    # The dispatcher handles the keys in order: an arming would be logged before the
                    # keys let go are.
                    self.assertNotIn(ARMED, self.log_since(mark))
                    self.assertNotIn(STARTED, self.log_since(mark))
                    self.assertEqual(self.streams.since(began, "new"), [], "no capture stream opened")
                    self.assertEqual(self.field(), "", "nothing pasted")

    def test_b_the_chord_let_go_at_once_starts_nothing(self):
        self.clear_field()
        mark = len(self.session.log_text())
        began = time.monotonic()
        self.chord(True)
        time.sleep(0.1)
        self.chord(False)
        self.released(mark)
        time.sleep(1.0)  # longer than the arming: a timer left running would have started by now
        self.assertEqual(self.streams.since(began, "new"), [])
        self.assertNotIn(STARTED, self.log_since(mark))
        # The status window said to hold on while the keys were down, and no more.
        self.assertEqual(self.session.execute("return window.__hudStates"), ["holding", "idle"])

    def test_c_the_chord_held_alone_dictates_from_when_the_window_says_listening(self):
        self.clear_field()
        mark = len(self.session.log_text())
        began = time.monotonic()
        self.chord(True)
        until(lambda: self.session.execute("return window.__hudStates.includes('listening')"), 60, "the status window listening")
        # The window said listening once the microphone was open: its stream is there.
        # The sound server's events and the owner's listing reach this test through `pactl`, which a
        # loaded machine may leave behind for a while.
        opened = until(lambda: self.streams.since(began, "new"), 30, "the capture stream")
        self.assertEqual(len(opened), 1, opened)
        self.assertEqual(until(lambda: self.streams.owner(opened[0][1]), 30, "the capture stream's owner"), "Brisel")
        self.speak().wait(timeout=60)
        self.chord(False)
        until(lambda: any(end in self.log_since(mark) for end in ENDED), 300, "the dictation transcribed")
        log = self.log_since(mark)
        self.assertNotIn("failed", log.split(STARTED, 1)[1].lower())
        # The synthetic model's words are noise, and may be none: whatever it heard is pasted.
        if re.search(r"Dictation: inserted (\d+) chars", log):
            until(lambda: self.field() != "", 30, "the words pasted into the focused field")
        until(lambda: [n for _, n in self.streams.since(began, "remove") if n == opened[0][1]], 30, "the microphone closed")

    def test_d_ctrl_alt_space_latches_hands_free_at_once(self):
        self.clear_field()
        mark = len(self.session.log_text())
        began = time.monotonic()
        self.chord(True)
        time.sleep(0.05)
        self.desktop.key_down("space")
        until(lambda: self.session.execute("return window.__hudStates.includes('listening-handsfree')"), 60,
              "the status window listening hands-free")
        self.assertEqual(len(until(lambda: self.streams.since(began, "new"), 30, "the capture stream")), 1)
        self.assertNotIn("listening", self.session.execute("return window.__hudStates"), "hands-free from its first word")
        self.desktop.key_up("space")
        self.chord(False)
        self.released(mark)
        self.assertEqual(self.streams.since(began, "remove"), [], "let go, it listens on")
        # The next press of the chord ends it.
        self.chord(True)
        self.chord(False)
        until(lambda: any(end in self.log_since(mark) for end in ENDED), 300, "the hands-free dictation ended")


if __name__ == "__main__":
    unittest.main()
