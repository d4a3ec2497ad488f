"""The main window sent away on a desktop with no tray (openbox alone, a notification service on
the session bus): every way it goes tells the user where it went and how to bring it back (Ctrl+H
typed on the page, the menu's Hide, the close button, a minimize by the window manager), and
Ctrl+H typed into the search field stays the field's, the window on screen. Nothing is told where
the desktop still shows the window: a minimized one with a taskbar, either with a tray, a window
left on another workspace. Real keys and clicks (XTest), the real program under the WebDriver; a
second launch brings the window back between the cases."""

import os
import subprocess
import time
import unittest

import recording_support as rs
from harness import NotifyCalls, until
from x11 import PrivateDesktop

TOLD = "Brisel is still running"
HIDDEN = "This desktop has no tray for its icon. Open Brisel again from your applications, or run brisel, to bring its window back."
MINIMIZED = ("Its window is minimized, and this desktop has no taskbar or tray to show it. Open Brisel again from your applications, "
             "or run brisel, to bring its window back.")


def _at(text, words):
    """Where each call carrying `words` stands in the monitor's text."""
    needle, at, out = f'string "{words}"', 0, []
    while (at := text.find(needle, at)) >= 0:
        out.append(at)
        at += len(needle)
    return out


class HideWithoutATray(unittest.TestCase):
    def setUp(self):
        self.desktop = PrivateDesktop(["openbox"])
        self.addCleanup(self.desktop.close)
        home = rs.prepared_home("hide-without-tray")
        self.addCleanup(rs.remove_home, home)
        self.session = rs.start_session(home, "hide-without-tray.log", extra_env={"DISPLAY": self.desktop.name})
        self.addCleanup(rs.end_brisel, self.session)
        rs.wait_for_hook(self.session, "ready", timeout=180)
        self.calls = NotifyCalls(self.session.bus.address, os.path.join(rs.ARTIFACTS, "hide-without-tray-notify.txt"))
        self.addCleanup(self.calls.close)
        self.home = home

    def window(self):
        return until(lambda: self.desktop.find("Brisel"), 60, "the main window on screen")

    def bring_back(self):
        """A second launch, as from the desktop's launcher."""
        subprocess.run([self.session.binary], env=self.session.env, cwd=self.home, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        window = self.window()
        x, y = self.desktop.origin(window)
        width, height = self.desktop.size(window)
        # A click on the page's empty middle gives the window the keyboard.
        self.desktop.click(x + width // 2, y + height - 40)
        return window

    def sent_away(self, window, told_before):
        until(lambda: not self.desktop.is_mapped(window), 20, "the main window hidden")
        until(lambda: self.calls.count(TOLD) == told_before + 1, 30, "the notification saying where it went")

    def told(self):
        """What each notification so far said, in order: "hidden" or "minimized"."""
        text = self.calls.text()
        said = sorted([(i, "hidden") for i in _at(text, HIDDEN)] + [(i, "minimized") for i in _at(text, MINIMIZED)])
        return [what for _, what in said]

    def left(self, window):
        until(lambda: not self.desktop.is_mapped(window), 20, "the main window off the screen")

    def ctrl(self, key):
        self.desktop.key_down("Control_L")
        self.desktop.key(key)
        self.desktop.key_up("Control_L")

    def test_every_way_the_window_goes_is_told_and_the_search_field_keeps_ctrl_h(self):
        window = self.bring_back()
        with self.subTest(way="Ctrl+H on the page"):
            self.ctrl("h")
            self.sent_away(window, 0)

        with self.subTest(way="Ctrl+H in the search field"):
            window = self.bring_back()
            self.session.click('[aria-label="Search"]')
            self.session.wait_for("return document.activeElement && document.activeElement.id === 'sidebar-search'")
            for letter in "budg":
                self.desktop.key(letter)
            self.ctrl("h")
            self.desktop.key("x")
            # The key after Ctrl+H reached the field: Ctrl+H did too, and the window stayed.
            self.session.wait_for("return document.getElementById('sidebar-search').value.endsWith('x')")
            self.assertTrue(self.desktop.is_mapped(window))
            self.assertEqual(self.calls.count(TOLD), 1)

        with self.subTest(way="the menu's Hide"):
            self.session.execute("document.activeElement && document.activeElement.blur(); return true")
            x, y = self.desktop.origin(window)
            below_the_bar = lambda: self.desktop.pixels(x, y + 30, 300, 200)
            closed = below_the_bar()
            self.desktop.click(x + 20, y + 12)  # the application's menu, first in the menu bar
            until(lambda: below_the_bar() != closed, 20, "the menu open")
            # Its second item, "Hide Brisel" (About Brisel first).
            self.desktop.key("Down")
            self.desktop.key("Down")
            self.desktop.key("Return")
            self.sent_away(window, 1)

        with self.subTest(way="the close button"):
            window = self.bring_back()
            self.desktop.request_close(window)
            self.sent_away(window, 2)

        told = ["hidden"] * 3
        with self.subTest(way="minimized, no taskbar or tray"):
            window = self.bring_back()
            self.desktop.minimize(window)
            self.left(window)
            told.append("minimized")
            until(lambda: self.told() == told, 30, "the notification saying the window is minimized")

        # Each case below that tells nothing is shown by the next that tells: its notification
        # comes after any the earlier case sent.
        with self.subTest(way="left on another workspace"):
            window = self.bring_back()
            self.desktop.go_to_workspace(1)
            self.left(window)
            self.desktop.go_to_workspace(0)
            until(lambda: self.desktop.is_mapped(window), 20, "the main window back with its workspace")

        with self.subTest(way="minimized, a taskbar shows it"):
            panel = self.desktop.add_panel()
            window = self.bring_back()
            self.desktop.minimize(window)
            self.left(window)

        with self.subTest(way="hidden, a taskbar does not show it"):
            window = self.bring_back()
            self.desktop.request_close(window)
            self.left(window)
            told.append("hidden")
            until(lambda: self.told() == told, 30, "the notification saying the window is hidden")
            self.desktop.remove_panel(panel)

        with self.subTest(way="minimized and hidden, a tray shows it"):
            tray = self.desktop.take_tray()
            window = self.bring_back()
            self.desktop.minimize(window)
            self.left(window)
            window = self.bring_back()
            self.desktop.request_close(window)
            self.left(window)
            self.desktop.leave_tray(tray)
            window = self.bring_back()
            self.desktop.minimize(window)
            self.left(window)
            told.append("minimized")
            until(lambda: self.told() == told, 30, "the notification saying the window is minimized, once the tray is gone")


# A notification service of the tests' own: it owns the service's name and, in its "silent" mode,
# takes each Notify and never answers it, as a hung daemon does.
FAKE_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "meeting_detector", "fake_notification_daemon.py")
# How long the program waits for the notification service before it says it another way.
ANSWER_BOUND = 3.0


def _read(path):
    with open(path, errors="replace") as f:
        return f.read()


class HideWhenTheNotificationServiceFails(unittest.TestCase):
    """Openbox alone, and a notification service that never answers or none at all: a minimize
    keeps the page answering, the program's own message says where the window went within the
    bound, and minimizing again leaves that one message, not a second."""

    def start(self, name, silent_service):
        self.desktop = PrivateDesktop(["openbox"])
        self.addCleanup(self.desktop.close)
        self.home = rs.prepared_home(name)
        self.addCleanup(rs.remove_home, self.home)
        # The bus starts no notification service of its own: the only one is the silent fake.
        self.session = rs.start_session(self.home, f"{name}.log", extra_env={"DISPLAY": self.desktop.name}, notification_service=False)
        self.addCleanup(rs.end_brisel, self.session)
        rs.wait_for_hook(self.session, "ready", timeout=180)
        self.calls = os.path.join(self.home, "notify-calls.jsonl")
        if silent_service:
            mode = os.path.join(self.home, "notify-mode")
            with open(mode, "w") as f:
                f.write("silent")
            service = subprocess.Popen(["/usr/bin/python3", FAKE_SERVICE, self.calls, mode, "plain"],
                                       env=dict(self.session.env, DBUS_SESSION_BUS_ADDRESS=self.session.bus.address),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (service.terminate(), service.wait(timeout=10)))
            until(lambda: os.path.exists(self.calls) and '"ready"' in _read(self.calls), 30, "the silent notification service on the bus")

    def notify_calls(self):
        return _read(self.calls).count('"call": "Notify"') if os.path.exists(self.calls) else 0

    def messages_on_screen(self):
        count = 0
        for w in self.desktop._windows():
            try:
                count += w.get_wm_name() == TOLD and self.desktop.is_mapped(w)
            except Exception:
                continue
        return count

    def bring_back(self):
        subprocess.run([self.session.binary], env=self.session.env, cwd=self.home, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        return until(lambda: self.desktop.find("Brisel"), 60, "the main window on screen")

    def minimize_and_see_the_page_answer(self, window):
        self.desktop.minimize(window)
        until(lambda: not self.desktop.is_mapped(window), 20, "the main window minimized")
        started = time.monotonic()
        self.assertEqual(self.session.execute("return 1"), 1)
        # The page is not held while the service is asked: it answers before the program even
        # gives up on the service.
        self.assertLess(time.monotonic() - started, ANSWER_BOUND)

    def test_a_service_that_never_answers_holds_nothing_and_the_message_says_it_once(self):
        self.start("hide-silent-service", silent_service=True)
        window = self.bring_back()
        self.minimize_and_see_the_page_answer(window)
        until(lambda: self.notify_calls() == 1, 30, "the notification asked of the silent service")
        until(lambda: self.messages_on_screen() == 1, 30, "the program's own message saying where the window went")
        log = lambda: _read(self.session.log_path)
        until(lambda: "Told the user where the minimized window went, in a message window" in log(), 20, "the log saying it was told")
        self.assertNotIn("in a notification", log())

        window = self.bring_back()
        self.minimize_and_see_the_page_answer(window)
        until(lambda: "The message saying where the window went is still on screen" in log(), 30, "the second minimize seen")
        self.assertEqual(self.messages_on_screen(), 1)

    def test_without_a_service_minimizing_again_leaves_one_message(self):
        self.start("hide-no-service", silent_service=False)
        window = self.bring_back()
        self.desktop.minimize(window)
        until(lambda: self.messages_on_screen() == 1, 30, "the program's own message saying where the window went")
        window = self.bring_back()
        self.desktop.minimize(window)
        log = lambda: _read(self.session.log_path)
        until(lambda: "The message saying where the window went is still on screen" in log(), 30, "the second minimize seen")
        self.assertEqual(self.messages_on_screen(), 1)


if __name__ == "__main__":
    unittest.main()
