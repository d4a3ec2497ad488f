"""The first-run setup on the real binary with a fresh HOME: the welcome screens up to the install
step, reminders turned on along the way, and a relaunch that resumes at the stored step."""

import os
import time
import unittest

from harness import Session, remove_home, temp_home

BINARY = os.environ["BRISEL_BIN"]
# A screenshot right after a change can show an older frame: wait for two painted frames first.
PAINTED = ("const done = arguments[arguments.length - 1];"
           "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")


def screen(session):
    return session.execute("const s = document.querySelector('[data-app=\"setup\"] [data-screen]');"
                           "return s ? s.dataset.screen : null;")


def wait_screen(session, name, timeout=30):
    session.wait_for("const s = document.querySelector('[data-app=\"setup\"] [data-screen]');"
                     "return !!s && s.dataset.screen === arguments[0];", timeout=timeout, args=(name,))


def stored_step(session):
    answer = session.invoke("get_onboarding_status")
    return answer[1].get("current_step") if answer[0] == "ok" and answer[1] else None


class FirstRunSetup(unittest.TestCase):
    def setUp(self):
        if os.environ.get("BRISEL_PULSE_TEST_SERVER") != "1":
            self.fail("run under scripts/with-pulse-server: the microphone step needs an input device")

    def test_welcome_screens_lead_to_the_install_step_and_a_relaunch_resumes_there(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        home = temp_home("setup")
        try:
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup.log"))
            try:
                wait_screen(session, "intro", timeout=60)
                self.assertIn("Step 1 of 5", session.execute("return document.querySelector('.setup-progress').textContent"))
                session.click_button("Continue")
                wait_screen(session, "microphone")
                # Linux has no microphone gate: with an input device the request answers granted
                # and the flow moves on.
                session.click_button("Allow microphone")
                wait_screen(session, "callAudio")
                session.click_button("Not now")
                wait_screen(session, "calendar")
                session.click_button("Not now")
                wait_screen(session, "notifications")
                session.click_button("Turn on reminders")
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .setup-install')", timeout=30)
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .install-state')", timeout=30)
                self.assertEqual(session.invoke("is_notification_system_ready"), ["ok", True])
                # The step is stored a second after it changed.
                deadline = time.time() + 30
                while time.time() < deadline and stored_step(session) != 2:
                    time.sleep(0.2)
                self.assertEqual(stored_step(session), 2)
                session.execute_async(PAINTED)
                session.screenshot(os.path.join(ARTIFACTS, "setup-install.png"))
            finally:
                session.close()

            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup-relaunch.log"))
            try:
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .setup-install')", timeout=60)
                self.assertIsNone(screen(session))
            finally:
                session.close()
        finally:
            remove_home(home)


if __name__ == "__main__":
    unittest.main()
