"""Recording on a desktop that runs no secret service: the session bus has neither a keyring nor a
service that would start one. The stored "localWhisper"/"tiny" needs no key, so Record goes
straight to the recording screen and speech into the fake microphone becomes live lines; the
pages never take the default engine for the stored one."""

import os
import subprocess
import time
import unittest

import recording_support as rs

SPEECH = "Good morning everyone. The quarterly numbers are in."


class RecordingWithoutASecretService(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("no-secrets")
        self.wav = rs.speech_wav(SPEECH)
        self.session = rs.start_session(self.home, "no-secret-service.log", secret_service=False)

    def tearDown(self):
        rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def bus_answer(self, method, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args],
                              env=self.session.env, capture_output=True, text=True, timeout=30, check=True).stdout

    def test_record_reaches_the_first_live_line(self):
        s = self.session
        self.assertIn("false", self.bus_answer("NameHasOwner", "string:org.freedesktop.secrets"))
        self.assertNotIn("org.freedesktop.secrets", self.bus_answer("ListActivatableNames"))

        rs.wait_for_hook(s, "ready")
        record = rs.wait_for_hook(s, "record", enabled=True)
        # The reader with the key fails here: the stored "localWhisper" has a key slot.
        self.assertEqual(s.invoke("api_get_transcript_config")[0], "err")

        rs.watch_worker(s)
        s.click(record)
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        self.assertFalse(s.execute("return document.body.innerText.includes('Speech Recognition Setup Required')"))
        time.sleep(0.5)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        rs.screenshot(s, "no-secret-service-recording.png")


if __name__ == "__main__":
    unittest.main()
