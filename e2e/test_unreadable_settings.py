"""Settings files that are there but cannot be read (a run with sudo left them root-owned, or their
mode is 000; here opens for reading fail through fixture_unreadable.cpp, as the tests run as root):
through a run of saves every store file and notifications.json stays byte for byte as it was, the
page says so once, naming each file, and the reads answer the defaults; at the next start, with the
files readable again, the choices saved before are back."""

import os
import sys
import unittest

import recording_support as rs
from harness import until

FIXTURE = os.environ["BRISEL_FIXTURE_UNREADABLE"]
STORES = ("recording_preferences.json", "app_preferences.json", "dictation_preferences.json", "onboarding-status.json",
          "transcript_language_preferences.json", "analytics.json")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UnreadableSettings(unittest.TestCase):
    def setUp(self):
        self.home = rs.prepared_home("unreadable-settings")
        self.notifications = os.path.join(self.home, "config", "brisel", "notifications.json")
        self.files = [os.path.join(rs.data_folder(self.home), name) for name in STORES] + [self.notifications]
        self.session = None

    def tearDown(self):
        if self.session:
            rs.end_brisel(self.session)
        rs.remove_home(self.home)

    def run_brisel(self, name, extra_env=None, home_page=True):
        self.session = rs.start_session(self.home, f"unreadable-{name}.log", extra_env=extra_env)
        if home_page:
            rs.wait_for_hook(self.session, "ready", timeout=90)
        else:
            self.session.wait_for("return !!window.__BRISEL_INTERNALS__ && document.readyState === 'complete'", timeout=90)
        return self.session

    def end(self):
        rs.end_brisel(self.session)
        self.session = None

    def test_files_that_cannot_be_read_are_kept_and_used_again_once_they_read(self):
        s = self.run_brisel("before")
        self.assertEqual(s.invoke("set_notification_consent", {"consent": True})[0], "ok")
        self.assertEqual(s.invoke("set_manual_dnd", {"enabled": True})[0], "ok")
        for name in STORES:
            self.assertEqual(s.invoke("plugin:store|set", {"path": name, "key": "kept_choice", "value": name})[0], "ok")
        self.end()
        before = {f: read(f) for f in self.files}

        # The onboarding's file reads as the defaults too, so the window shows the setup again.
        s = self.run_brisel("unreadable", {"LD_PRELOAD": FIXTURE, "BRISEL_UNREADABLE_FILES": ":".join(os.path.basename(f) for f in self.files)},
                            home_page=False)
        for name in STORES:
            self.assertEqual(s.invoke("plugin:store|get", {"path": name, "key": "kept_choice"}), ["ok", None], "the defaults answer")
            answer = s.invoke("plugin:store|set", {"path": name, "key": "new_choice", "value": 1})
            self.assertEqual(answer[0], "err", name)
            self.assertIn("cannot be read", answer[1])
            self.assertEqual(s.invoke("plugin:store|clear", {"path": name})[0], "err", name)
        self.assertEqual(s.invoke("set_manual_dnd", {"enabled": False})[0], "err")
        self.assertEqual(s.invoke("set_notification_consent", {"consent": False})[0], "err")
        settings = s.invoke("get_notification_settings")
        self.assertEqual(settings[0], "ok", settings)
        # Told on the page, each file by its path, in one notice.
        told = lambda: s.execute("return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.innerText).join('\\n')")
        for path in self.files:
            until(lambda: path in told(), 30, f"the page naming {path}")
        self.assertEqual(told().count("Brisel cannot read its settings file"), len(self.files), told())
        self.end()
        self.assertEqual({f: read(f) for f in self.files}, before, "every file as it was")

        s = self.run_brisel("readable-again")
        settings = s.invoke("get_notification_settings")
        self.assertEqual(settings[0], "ok", settings)
        self.assertTrue(settings[1]["manual_dnd_mode"])
        self.assertTrue(settings[1]["consent_given"])
        for name in STORES:
            self.assertEqual(s.invoke("plugin:store|get", {"path": name, "key": "kept_choice"}), ["ok", name])
        self.assertEqual(s.execute("return document.querySelectorAll('[data-sonner-toast]').length"), 0, "nothing more to tell")


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 0)
