"""A desktop that runs no secret service: the session bus has neither a keyring nor a service that
would start one. The stored "localWhisper"/"tiny" needs no key, so Record goes straight to the
recording screen and speech into the fake microphone becomes live lines; the pages never take the
default engine for the stored one. A custom writer endpoint that needs no key is saved through the
settings page, kept across a restart and used by the write-up and Ask; one with a key is refused in
plain words, while with a keyring its key is saved and cleared."""

import datetime
import json
import os
import re
import subprocess
import time
import unittest

import recording_support as rs
from harness import until
from loopback import LoopbackServer, iso, line, send_chat
from page_case import PageCase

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
        # The stored "localWhisper" has a key slot: a desktop without a keyring holds no key for it.
        self.assertEqual(s.invoke("api_get_transcript_config")[0], "ok")

        rs.watch_worker(s)
        s.click(record)
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        self.assertFalse(s.execute("return document.body.innerText.includes('Speech Recognition Setup Required')"))
        time.sleep(0.5)
        rs.play_into_microphone(self.wav)
        rs.wait_for_first_line(s)
        rs.screenshot(s, "no-secret-service-recording.png")


NO_KEYRING = "This desktop has no keyring (Secret Service) to keep the key, so it was not saved. An endpoint that needs no key works without one."


class FakeWriter(LoopbackServer):
    """An OpenAI-compatible writer on 127.0.0.1: Ask's prompt gets an answer citing the first line
    it was shown, anything else a short write-up; `calls` holds "ask" or "report" for each."""

    def __init__(self):
        self.calls = []
        super().__init__(self.answer)

    def answer(self, handler, body):
        user = json.loads(body or b"{}").get("messages", [{}])[-1].get("content", "")
        asking = "Question:" in user and user.rstrip().endswith("JSON:")
        self.calls.append("ask" if asking else "report")
        if asking:
            send_chat(handler, json.dumps({"found": True, "answer": "The budget is due on Friday.",
                                           "cited_line_ids": re.findall(r"\bL\d+\b", user)[:1]}))
        else:
            send_chat(handler, "# Budget review\n\n## Summary\n\nThe team agreed the budget.\n")


class CustomEndpointThroughTheSettingsPage(PageCase):
    """The summary model's custom endpoint, saved in Settings in the real web view: without a secret
    service a keyless one is saved, still chosen after a restart, and the write-up and Ask reach it;
    a key typed there is refused in plain words and nothing changes. With a secret service its key
    is saved, then cleared."""

    @classmethod
    def setUpClass(cls):
        cls.writer = FakeWriter()
        cls.home = rs.prepared_home("custom-endpoint-no-secrets")
        cls.session = cls.start(cls.home, secret_service=False)

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            rs.end_brisel(cls.session)
        cls.writer.close()
        rs.remove_home(cls.home)

    @staticmethod
    def start(home, secret_service):
        session = rs.start_session(home, f"custom-endpoint-{'keyring' if secret_service else 'no-keyring'}.log", secret_service=secret_service)
        rs.wait_for_hook(session, "ready", timeout=120)
        return session

    def open_custom_endpoint(self):
        """The model settings with the custom endpoint's fields shown."""
        s = self.session
        self.go("/")
        self.go("/settings/models")
        s.wait_for("return !!document.querySelector('[aria-label=\"Provider\"]')", timeout=60)
        if not s.execute("return !!document.querySelector('input[aria-label=\"Endpoint URL\"]')"):
            s.click_xpath("//div[@aria-label='Provider']/button[text()='Ollama']")
            s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Configure')")
            s.click_xpath("//button[text()='Configure']")
        s.wait_for("return !!document.querySelector('input[aria-label=\"Endpoint URL\"]')")

    def set_field(self, label, text):
        """Empties the field, then types `text` key by key."""
        s = self.session
        selector = f'input[aria-label="{label}"]'
        s.wait_for("return !!document.querySelector(arguments[0])", args=(selector,))
        length = s.execute("return document.querySelector(arguments[0]).value.length", selector)
        if length:
            s.type_text(selector, "\ue010" + "\ue003" * length)  # End, then Backspace
        if text:
            s.type_text(selector, text)

    def save(self, endpoint, model, key):
        s = self.session
        self.set_field("Endpoint URL", endpoint)
        self.set_field("Model name", model)
        self.set_field("API key (optional)", key)
        s.execute("document.querySelectorAll('[data-sonner-toast]').forEach(t => t.remove()); return true")
        s.click_xpath("//button[text()='Save']")

    def stored(self):
        return self.ok(self.session.invoke("api_get_custom_openai_config"))

    def wait_stored(self, model, key):
        until(lambda: ((self.stored() or {}).get("model"), (self.stored() or {}).get("apiKey")) == (model, key), 30,
              lambda: f"the stored endpoint {self.stored()} to be {model} with key {key}")

    def test_a_without_a_keyring_a_keyless_endpoint_is_saved_kept_and_used(self):
        endpoint = self.writer.base + "/v1"
        self.open_custom_endpoint()
        self.save(endpoint, "local-writer", "")
        self.wait_text("Model settings saved successfully")
        self.wait_stored("local-writer", None)
        self.assertEqual(self.stored()["endpoint"], endpoint)

        rs.end_brisel(self.session)
        type(self).session = None
        type(self).session = self.start(self.home, secret_service=False)
        s = self.session
        config = self.ok(s.invoke("api_get_model_config"))
        self.assertEqual((config["provider"], config["model"]), ("custom-openai", "local-writer"), config)

        now = datetime.datetime.now().astimezone()
        meeting = self.ok(s.invoke("api_save_transcript", {
            "meetingTitle": "Budget review", "transcripts": [line(0, "The budget is due on Friday.", 0.0)], "folderPath": None,
            "platform": None, "startedAt": iso(now - datetime.timedelta(minutes=5)), "endedAt": iso(now), "summaryLanguage": None}))["meeting_id"]
        self.go(f"/processing?id={meeting}")
        s.wait_for("return location.pathname === '/meeting-details'", timeout=180)
        self.assertEqual(self.ok(s.invoke("api_get_summary", {"meetingId": meeting}))["status"], "completed")
        self.go("/ask")
        s.wait_for("return !!document.querySelector('.ask-page input')")
        s.type_text(".ask-page input", "When is the budget due?\ue007")
        s.wait_for("return document.querySelectorAll('.ask-citation').length >= 1", timeout=120)
        self.assertEqual(set(self.writer.calls), {"report", "ask"})

    def test_b_without_a_keyring_a_typed_key_is_refused_and_nothing_changes(self):
        before = self.stored()
        self.open_custom_endpoint()
        self.save(self.writer.base + "/v2", "other-writer", "sk-local")
        self.wait_text(NO_KEYRING)
        self.wait_text("Failed to save custom OpenAI configuration")
        self.assertEqual(self.stored(), before)
        config = self.ok(self.session.invoke("api_get_model_config"))
        self.assertEqual((config["provider"], config["model"]), ("custom-openai", "local-writer"), config)

    def test_c_with_a_keyring_a_key_is_saved_then_cleared(self):
        rs.end_brisel(self.session)
        type(self).session = None
        home = rs.prepared_home("custom-endpoint-keyring")
        try:
            type(self).session = self.start(home, secret_service=True)
            endpoint = self.writer.base + "/v1"
            self.open_custom_endpoint()
            self.save(endpoint, "keyed-writer", "sk-local")
            self.wait_text("Model settings saved successfully")
            self.wait_stored("keyed-writer", "sk-local")
            self.open_custom_endpoint()
            self.save(endpoint, "keyed-writer", "")
            self.wait_stored("keyed-writer", None)
            with open(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite"), "rb") as f:
                self.assertNotIn(b"sk-local", f.read())
        finally:
            rs.end_brisel(self.session)
            type(self).session = None
            rs.remove_home(home)


if __name__ == "__main__":
    unittest.main()
