"""The first-run setup on the real binary with a fresh HOME: the welcome screens up to the install
step, reminders turned on along the way, and a relaunch that resumes at the stored step; there the
two models download from fake model servers on 127.0.0.1 with their progress shown, and "Open
Brisel" reloads into the application.

The servers send files of the catalogue's sizes (a tiny graph or the format's first bytes, then
zeros: loopback.setup_model_servers): the downloads check each file's size against the catalogue
and open a Parakeet model before it counts, and the test keeps those checks whole rather than
shrinking them through a switch the shipped program would carry."""

import os
import shutil
import subprocess
import unittest

import recording_support as rs
from harness import Session, remove_home, store_settings, temp_home, until
from loopback import GEMMA_1B_PATH, PARAKEET_V3_FILES, setup_model_servers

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


# Every text the install step's state word, rows and main button took, kept in the page.
WATCH_INSTALL = """
if (!window.__e2eInstall) {
  const seen = window.__e2eInstall = [];
  const note = () => {
    for (const el of document.querySelectorAll('.setup-install .install-row-status, .setup-install .setup-actions button')) {
      const t = el.textContent.trim();
      if (!seen.includes(t)) seen.push(t);
    }
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  note();
}
return true;
"""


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
                self.assertIn("Step 1 of 6", session.execute("return document.querySelector('.setup-progress').textContent"))
                session.click_button("Continue")
                wait_screen(session, "microphone")
                # Linux has no microphone gate: with an input device the request answers granted
                # and the flow moves on.
                session.click_button("Allow microphone")
                wait_screen(session, "callAudio")
                session.click_button("Not now")
                wait_screen(session, "calendar")
                self.calendars_are_unavailable(session)
                session.click_button("Continue")
                wait_screen(session, "notifications")
                session.click_button("Turn on reminders")
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .setup-install')", timeout=30)
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .install-state')", timeout=30)
                self.assertEqual(session.invoke("is_notification_system_ready"), ["ok", True])
                # The step is stored a second after it changed.
                until(lambda: stored_step(session) == 2, 30, lambda: f"the setup's step 2 stored (step {stored_step(session)})", every=0.2)
                session.execute_async(PAINTED)
                session.screenshot(os.path.join(ARTIFACTS, "setup-install.png"))
            finally:
                session.close()

            speech, language = setup_model_servers()
            store_settings(home, {"parakeet.v3_base_url": speech.base_url + "/parakeet-v3",
                                  "builtin_ai.model_hub_url": language.base_url})
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup-relaunch.log"))
            try:
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .setup-install')", timeout=60)
                self.assertIsNone(screen(session))
                self.download_both_models_and_open(session)
            finally:
                session.close()
                speech.close()
                language.close()
            self.assertEqual(sorted(speech.requested), sorted(f"/parakeet-v3/{name}" for name in PARAKEET_V3_FILES))
            self.assertEqual(language.requested, [GEMMA_1B_PATH])
        finally:
            remove_home(home)

    def test_without_a_notification_service_turn_on_reminders_says_so(self):
        """A desktop that runs no notification service (and can start none): Turn on reminders says
        that this desktop shows no notifications, and Continue goes on to the install step."""
        home = temp_home("setup-no-notifications")
        try:
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup-no-notifications.log"), notification_service=False)
            try:
                wait_screen(session, "intro", timeout=60)
                session.click_button("Continue")
                wait_screen(session, "microphone")
                session.click_button("Allow microphone")
                wait_screen(session, "callAudio")
                session.click_button("Not now")
                wait_screen(session, "calendar")
                session.click_button("Continue")
                wait_screen(session, "notifications")
                session.click_button("Turn on reminders")
                session.wait_for("return !!document.querySelector('[data-notifications=\"unavailable\"]')", timeout=30)
                self.assertIn("This desktop shows no notifications.",
                              session.execute("return document.querySelector('[data-notifications=\"unavailable\"]').textContent"))
                self.assertEqual(screen(session), "notifications")
                self.assertEqual(session.invoke("is_notification_system_ready"), ["ok", False])
                session.execute_async(PAINTED)
                session.screenshot(os.path.join(ARTIFACTS, "setup-no-notifications.png"))
                session.click_button("Continue")
                session.wait_for("return !!document.querySelector('[data-app=\"setup\"] .setup-install')", timeout=30)
            finally:
                session.close()
        finally:
            remove_home(home)

    def calendars_are_unavailable(self, session):
        """This build has no calendar client ids: the calendar screen says so and offers no sign-in."""
        self.assertEqual(session.execute("return [...document.querySelectorAll('[data-calendars=\"unavailable\"] p')].map(p => p.textContent)"),
                         ["Google Calendar isn't available in this version of Brisel.",
                          "Microsoft Outlook Calendar isn't available in this version of Brisel."])
        labels = session.execute("return [...document.querySelectorAll('.setup-actions button')].map(b => b.textContent)")
        self.assertEqual(labels, ["Continue"])

    def test_offline_a_model_put_in_place_by_hand_opens_brisel(self):
        """No model server answers: the Whisper model copied into the data folder is what the setup
        finds, by the engine's own check of the file, and Brisel opens with it."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        home = temp_home("setup-offline")
        scratch = temp_home("setup-offline-model")
        try:
            subprocess.run([os.environ["BRISEL_FIXTURE_RECORDING"], scratch], check=True)
            models = os.path.join(home, "data", "brisel.recorder.app", "models")
            os.makedirs(models)
            shutil.copy(os.path.join(scratch, "models", "ggml-tiny.bin"), models)
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup-offline.log"))
            try:
                wait_screen(session, "intro", timeout=60)
                session.click_button("Not now")
                session.wait_for("return !!document.querySelector('.setup-install[data-state=\"speech-ready\"]')", timeout=60)
                self.assertEqual(session.execute("return document.querySelector('.install-row[data-part=\"speech\"] .install-row-status').textContent"),
                                 "Installed")
                # What is in place is the file's own size, with no other model's size beside it.
                listed = session.invoke("whisper_get_available_models")
                tiny = next(m for m in listed[1] if m.get("name") == "tiny")
                self.assertEqual(session.execute("return document.querySelector('.install-size').textContent"),
                                 f"{round(tiny['size_mb'])} MB on disk")
                # Nothing downloads, so nothing is said about recording while it does.
                self.assertIsNone(session.execute("return document.querySelector('.setup-footnote')"))
                # The language model is left for later: offline it could not come.
                session.click("button.switch")
                session.wait_for("return !!document.querySelector('.setup-install[data-state=\"ready\"]')", timeout=30)
                session.execute_async(PAINTED)
                session.screenshot(os.path.join(ARTIFACTS, "setup-offline-ready.png"))
                session.click('button[data-action="open-brisel"]')
                session.wait_for("return !!document.querySelector('[data-app=\"ready\"]')", timeout=60)
                status = self.ok_status(session)
                self.assertTrue(status["completed"])
                self.assertEqual((status["model_status"].get("selected_transcript_provider"),
                                  status["model_status"].get("selected_transcript_model")), ("localWhisper", "tiny"))
                self.assertEqual(session.invoke("api_get_transcript_choice"), ["ok", {"provider": "localWhisper", "model": "tiny"}])

                # With the write-up left off, a recorded meeting says so and where it is turned on,
                # and offers no Write it up that would do nothing: after Done, a reload and a restart.
                meeting_id = self.record_speech_and_finish(session)
                self.assert_says_write_up_off(session, meeting_id, "after Done")
                session.execute("location.reload(); return true")
                self.assert_says_write_up_off(session, meeting_id, "after a reload")
            finally:
                session.close()
            session = Session(BINARY, home, os.path.join(ARTIFACTS, "setup-offline-restart.log"))
            try:
                session.wait_for("return !!document.querySelector('[data-app=\"ready\"]')", timeout=60)
                # The meeting as the user opens it: its row in the sidebar.
                row = f'.session-row[data-session="{meeting_id}"]'
                session.wait_for("return !!document.querySelector(arguments[0])", timeout=60, args=(row,))
                session.click(row)
                self.assert_says_write_up_off(session, meeting_id, "after a restart")
            finally:
                session.close()
        finally:
            remove_home(home)
            remove_home(scratch)

    def record_speech_and_finish(self, session):
        """Record, speech into the microphone until a line shows, Done; the saved meeting's id."""
        wav = rs.speech_wav("Good morning everyone. We agreed to ship the budget plan on Friday.")
        try:
            rs.watch_worker(session)
            session.click(rs.wait_for_hook(session, "record", timeout=60, enabled=True))
            rs.confirm_consent(session)
            rs.wait_for_hook(session, "recording_screen", timeout=60)
            rs.play_into_microphone(wav)
            rs.wait_for_first_line(session)
            session.click(rs.selector(session, "done"))
            return rs.wait_following_worker(session, lambda: rs.saved_meeting_id(session), "the saved meeting's page")
        finally:
            os.remove(wav)

    def assert_says_write_up_off(self, session, meeting_id, when):
        session.wait_for("return location.pathname === '/meeting-details' && new URLSearchParams(location.search).get('id') === arguments[0]"
                         " && /The write-up is off/.test((document.querySelector('.outcome-empty') || {}).textContent || '')",
                         timeout=120, args=(meeting_id,))
        self.assertEqual(session.invoke("api_get_session", {"meetingId": meeting_id})[1]["outcome"]["status"], "none", when)
        self.assertEqual(session.execute("return document.querySelector('.outcome-empty p').textContent"),
                         "The write-up is off, so only the transcript is written. To have meetings written up, choose a writer in Settings > Models.",
                         when)
        buttons = session.execute("return [...document.querySelectorAll('.outcome-empty button')].map(b => b.textContent)")
        self.assertEqual(buttons, ["Open the model settings"], when)

    @staticmethod
    def ok_status(session):
        status = session.invoke("get_onboarding_status")
        if status[0] != "ok":
            raise AssertionError(status)
        return status[1]

    def download_both_models_and_open(self, session):
        # Parakeet and the smallest language model, whatever this machine's recommendations are.
        session.click('.install-row[data-part="speech"] button.link')
        session.click_xpath("//button[@role='radio'][span[@class='picker-label' and normalize-space()='Parakeet']]")
        session.wait_for("return !document.querySelector('.sheet')", timeout=30)
        session.click('.install-row[data-part="language"] button.link')
        session.click_xpath("//button[@role='radio'][span[@class='picker-label' and normalize-space()='Gemma 3 1B']]")
        session.wait_for("return !document.querySelector('.sheet')", timeout=30)
        self.assertEqual(session.execute("return document.querySelector('.install-size').textContent"), "1.7 GB")

        session.execute(WATCH_INSTALL)
        session.click('button[data-action="download"]')
        session.wait_for("return !!document.querySelector('.setup-install[data-state=\"ready\"] button[data-action=\"open-brisel\"]')",
                         timeout=600)
        seen = session.execute("return window.__e2eInstall")
        # The progress was shown on the way: the main button's percent and a row's percent.
        self.assertTrue(any(t.startswith("Downloading · ") for t in seen), seen)
        self.assertTrue(any(t.endswith("%") and t[:-1].isdigit() for t in seen), seen)
        self.assertEqual(session.execute("return [...document.querySelectorAll('.install-row-status')].map(e => e.textContent)"),
                         ["Installed", "Installed"])
        self.assertEqual(session.execute("return document.querySelector('.install-state').textContent"), "On this device")
        session.execute_async(PAINTED)
        session.screenshot(os.path.join(ARTIFACTS, "setup-ready.png"))

        session.click('button[data-action="open-brisel"]')
        session.wait_for("return !!document.querySelector('[data-app=\"ready\"]')", timeout=60)
        status = session.invoke("get_onboarding_status")
        self.assertEqual(status[0], "ok")
        self.assertTrue(status[1]["completed"])
        self.assertEqual(status[1]["model_status"].get("selected_transcript_provider"), "parakeet")
        self.assertEqual(status[1]["model_status"].get("selected_summary_model"), "gemma3:1b")
        self.assertEqual(session.invoke("builtin_ai_is_model_ready", {"modelName": "gemma3:1b", "refresh": True}), ["ok", True])


if __name__ == "__main__":
    unittest.main()
