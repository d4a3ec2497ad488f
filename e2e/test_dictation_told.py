"""A dictation that does not end with its words in the focused field, on the real program: each
failure is said where the user looks, and no word is lost.

- No sound server (as with no microphone): the hold chord typed with XTest on openbox, with and
  without a compositing manager. The status window says to hold on, then draws a panel with the
  failure in words (read back as the X server's pixels), and, the main window being hidden, a
  notification says it too.
- An X server without XTest, so the paste's Ctrl+V cannot be typed: the words stay on the
  clipboard, the dictation history keeps them, and the status window says so.
- A hands-free dictation ended by Ctrl+Alt+Right (openbox's switch to the next workspace): the words
  are not pasted into whatever has the focus there; they are on the clipboard and in the history.
- The hold chord alone on an empty workspace, where openbox keeps the keyboard for a window of its
  own: nothing is typed, the words are on the clipboard and in the history, and the status window
  says so; back in the window with a focused field, the next dictation is pasted into it."""

import os
import re
import time
import unittest

import recording_support as rs
from harness import NotifyCalls, until
# The module, not its test case: a test case named here would run with these.
import test_drawing
from test_drawing import ARTIFACTS, DARK_AT, outside_the_panel
from x11 import PrivateDesktop

SPEECH = "One two three four five. This is a private remark about the budget for next year."
TOLD = re.compile(r"Dictation: told the user: (.*?) - ")
TRANSCRIBED = re.compile(r"Dictation: transcribed (\d+) chars")


def told(log):
    return TOLD.findall(log)


class FailureSaidWithoutASoundServer(unittest.TestCase):
    """The program as a user starts it (its own drawing, not the WebDriver's), with no sound server."""

    def test_the_status_window_and_a_notification_say_that_dictation_did_not_start(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        for name, programs in (("openbox", ["openbox"]), ("openbox-xcompmgr", ["openbox", "xcompmgr"])):
            with self.subTest(desktop=name):
                desktop = PrivateDesktop(programs)
                home = rs.prepared_home(f"told-{name}")
                bus = brisel = notes = None
                try:
                    # A sound server that is not there.
                    bus, brisel = test_drawing.DrawingOnEachDesktop.launch(home, desktop, f"told-{name}", {"PULSE_SERVER": "unix:/nonexistent/brisel-test"})
                    notes = NotifyCalls(bus.address, os.path.join(ARTIFACTS, f"told-{name}-notify.txt"))

                    def read_log():
                        with open(os.path.join(ARTIFACTS, f"drawing-told-{name}.log"), errors="replace") as f:
                            return f.read()
                    main = until(lambda: desktop.find("Brisel"), 60, "the main window")
                    bar = until(lambda: desktop.find("Brisel Dictation"), 60, "the dictation bar")
                    until(lambda: "native modifier-only listener installed" in read_log(), 60, "the key listener")
                    # The main window closed: a failure is said by a notification as well.
                    desktop.request_close(main)
                    until(lambda: not desktop.is_mapped(main), 20, "the main window hidden")
                    bar_w, bar_h = desktop.size(bar)
                    desktop.move_window(bar, 1920 - bar_w, 0)
                    behind = desktop.stable(*DARK_AT, bar_w, bar_h)
                    desktop.move_window(bar, *DARK_AT)
                    idle = until(lambda: (lambda r: r if r[0] > 0 else None)(
                        outside_the_panel(behind, desktop.stable(*DARK_AT, bar_w, bar_h), bar_w)), 60, "the idle bar drawn")[0]

                    mark = len(read_log())
                    desktop.key_down("Control_L")
                    desktop.key_down("Alt_L")
                    time.sleep(1.5)  # held as a user holds it to speak
                    desktop.key_up("Alt_L")
                    desktop.key_up("Control_L")
                    titles = until(lambda: told(read_log()[mark:]), 60, "the failure told")
                    self.assertEqual(titles, ["Dictation didn't start"])
                    self.assertIn("sound server", read_log()[mark:].split("told the user:", 1)[1].splitlines()[0])
                    # The panel that says it is drawn, much larger than the idle bar, and nothing
                    # of the page's colour beside it.
                    panel, beside = until(lambda: (lambda r: r if r[0] > 6 * idle else None)(
                        outside_the_panel(behind, desktop.stable(*DARK_AT, bar_w, bar_h), bar_w)), 60, "the failure's panel drawn")
                    self.assertEqual(beside, 0)
                    until(lambda: "Dictation didn't start" in notes.text(), 30, "the notification")
                    # A while later the bar is at rest again.
                    until(lambda: outside_the_panel(behind, desktop.stable(*DARK_AT, bar_w, bar_h), bar_w)[0] < 2 * idle, 60,
                          "the bar at rest again")
                except BaseException:
                    desktop.screenshot(os.path.join(ARTIFACTS, f"told-{name}.png"))
                    raise
                finally:
                    if brisel:
                        brisel.terminate()
                        brisel.wait(timeout=30)
                    if notes:
                        notes.close()
                    if bus:
                        bus.close()
                    desktop.close()
                    rs.remove_home(home)


class WordsKept(unittest.TestCase):
    """With the private sound server and speech into its microphone, under the WebDriver."""

    def setUp(self):
        rs.require_sound_server(self)
        self.wav = rs.speech_wav(SPEECH)
        self.addCleanup(os.remove, self.wav)

    def start(self, desktop, name):
        home = rs.prepared_home(name)
        self.addCleanup(rs.remove_home, home)
        session = rs.start_session(home, f"{name}.log", extra_env={"DISPLAY": desktop.name})
        self.addCleanup(rs.end_brisel, session)
        rs.wait_for_hook(session, "ready", timeout=180)
        session.execute("window.__told = []; window.__BRISEL_INTERNALS__.listen('dictation-failure', e => window.__told.push(e.payload));"
                        "return true")
        return session

    def focus_a_field(self, desktop, session):
        """A text field filling the main window, with the keyboard in it (clicked, as a user does)."""
        session.execute("if (!document.getElementById('__f')) { const t = document.createElement('textarea'); t.id = '__f';"
                        "t.style.cssText = 'position:fixed;inset:0;z-index:99999'; document.body.appendChild(t); }"
                        "const t = document.getElementById('__f'); t.value = ''; t.focus(); return true")
        window = until(lambda: desktop.find("Brisel"), 30, "the main window")
        x, y = desktop.origin(window)
        width, height = desktop.size(window)
        until(lambda: desktop.has_keyboard(window) or desktop.click(x + width // 2, y + height // 2), 20, "the keyboard in the window",
              every=0.5)
        session.wait_for("return document.activeElement && document.activeElement.id === '__f'")

    def dictated_text(self, session, mark):
        """The text of the one dictation since `mark`, from the history; its length as the log gave it."""
        log = until(lambda: (lambda t: t if TRANSCRIBED.search(t) and told(t) else None)(session.log_text()[mark:]), 300,
                    "the dictation transcribed and told")
        self.assertTrue(TRANSCRIBED.search(log), "the synthetic model heard words")
        rows = until(lambda: (lambda r: r if r[0] == "ok" and r[1] else None)(session.invoke("list_dictations")), 30, "the history row")[1]
        self.assertEqual(len(rows), 1)
        self.assertEqual(len(rows[0]["text"]), int(TRANSCRIBED.search(log).group(1)))
        return rows[0]["text"], told(log)

    def test_a_paste_that_cannot_type_its_keys_leaves_the_words_on_the_clipboard(self):
        desktop = PrivateDesktop(["openbox"], server_args=("-extension", "XTEST"))
        self.addCleanup(desktop.close)
        session = self.start(desktop, "told-no-xtest")
        mark = len(session.log_text())
        self.assertEqual(session.invoke("start_dictation_from_hud")[0], "ok")
        until(lambda: "recording started" in session.log_text()[mark:], 60, "the microphone open")
        rs.play_into_microphone(self.wav)
        self.assertEqual(session.invoke("stop_dictation_from_hud")[0], "ok")
        text, titles = self.dictated_text(session, mark)
        self.assertIn("failed to insert text", session.log_text()[mark:])
        self.assertEqual(titles, ["Your dictation is on the clipboard"])
        self.assertEqual(desktop.clipboard(), text)
        said = session.execute("return window.__told")
        self.assertEqual([t["title"] for t in said], ["Your dictation is on the clipboard"])
        self.assertIn("Ctrl+V", said[0]["body"])

    def test_b_hands_free_ended_by_a_workspace_switch_pastes_nothing_into_the_other_workspace(self):
        desktop = PrivateDesktop(["openbox"])
        self.addCleanup(desktop.close)
        session = self.start(desktop, "told-workspace")
        self.focus_a_field(desktop, session)
        mark = len(session.log_text())
        desktop.key_down("Control_L")
        desktop.key_down("Alt_L")
        desktop.key_down("space")
        desktop.key_up("space")
        desktop.key_up("Alt_L")
        desktop.key_up("Control_L")
        until(lambda: "recording started" in session.log_text()[mark:], 60, "hands-free listening")
        rs.play_into_microphone(self.wav)
        workspace = desktop.workspace
        self.assertEqual(workspace(), 0)
        # The chord again, with the arrow that makes it openbox's switch to the next workspace.
        desktop.key_down("Control_L")
        desktop.key_down("Alt_L")
        desktop.key_down("Right")
        desktop.key_up("Right")
        desktop.key_up("Alt_L")
        desktop.key_up("Control_L")
        until(lambda: workspace() == 1, 20, "the next workspace")
        try:
            text, titles = self.dictated_text(session, mark)
            self.assertIn("began a shortcut", session.log_text()[mark:])
            self.assertNotIn("Dictation: inserted", session.log_text()[mark:])
            self.assertEqual(titles, ["Your dictation is on the clipboard"])
            self.assertEqual(desktop.clipboard(), text)
            self.assertEqual(session.execute("return document.getElementById('__f').value"), "")
        finally:
            desktop.key_down("Control_L")
            desktop.key_down("Alt_L")
            desktop.key_down("Left")
            desktop.key_up("Left")
            desktop.key_up("Alt_L")
            desktop.key_up("Control_L")

    def test_c_the_hold_chord_types_only_where_a_window_takes_the_keys(self):
        desktop = PrivateDesktop(["openbox"])
        self.addCleanup(desktop.close)
        session = self.start(desktop, "told-no-focus")
        self.focus_a_field(desktop, session)
        field = "return document.getElementById('__f').value"

        def dictate():
            mark = len(session.log_text())
            desktop.key_down("Control_L")
            desktop.key_down("Alt_L")
            until(lambda: "recording started" in session.log_text()[mark:], 60, "the microphone open")
            rs.play_into_microphone(self.wav)
            desktop.key_up("Alt_L")
            desktop.key_up("Control_L")
            return mark

        # An empty workspace: openbox gives the keyboard to a window of its own, off the screen.
        desktop.go_to_workspace(1)
        until(lambda: desktop.workspace() == 1, 20, "the empty workspace")
        try:
            mark = dictate()
            text, titles = self.dictated_text(session, mark)
            log = session.log_text()[mark:]
            self.assertNotIn("Dictation: inserted", log)
            self.assertIn("No window can take the paste", log)
            self.assertEqual(titles, ["Your dictation is on the clipboard"])
            self.assertEqual(desktop.clipboard(), text)
            said = session.execute("return window.__told")
            self.assertEqual([t["title"] for t in said], ["Your dictation is on the clipboard"])
            self.assertIn("keyboard focus", said[0]["body"])
        finally:
            desktop.go_to_workspace(0)
            until(lambda: desktop.workspace() == 0, 20, "the window's workspace again")
        self.assertEqual(session.execute(field), "", "nothing typed into the window left behind")

        # Back in the window with the field focused: pasted as ever, and nothing told.
        self.focus_a_field(desktop, session)
        mark = dictate()
        log = until(lambda: (lambda t: t if re.search(r"Dictation: inserted (\d+) chars", t) or told(t) else None)(session.log_text()[mark:]),
                    300, "the dictation pasted")
        self.assertEqual(told(log), [])
        inserted = int(re.search(r"Dictation: inserted (\d+) chars", log).group(1))
        self.assertEqual(len(until(lambda: session.execute(field), 30, "the words in the field")), inserted)


if __name__ == "__main__":
    unittest.main()
