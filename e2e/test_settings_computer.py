"""The Send to tab and the Computer tab on the real binary: a destination tested against a receiver on
127.0.0.1 that checks its signature, then saved; a send rule moved between destinations; an event
webhook's delivery history with Retry; the local API switched on and answering with the token shown
once; a port held by another process; the device pickers over the private sound server; "Where you
record"; and the dictation status window's language at start."""

import datetime
import hashlib
import hmac
import json
import os
import socket
import subprocess
import threading
import unittest
import urllib.error
import urllib.request

import recording_support as rs
from harness import until
from loopback import LoopbackServer, iso, line
from page_case import PageCase

SWITCH = ("const l = [...document.querySelectorAll('label')].find(l => l.textContent === arguments[0]);"
          "const s = l && document.getElementById(l.htmlFor);")


# What a read of the clipboard or of a command's answer raises while the change is still on its way.
UNSETTLED = (OSError, KeyError, ValueError)


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10).stdout


def clipboard_becomes(check, limit=20):
    seen = {"text": ""}

    def changed():
        seen["text"] = clipboard()
        return check(seen["text"])
    until(changed, limit, lambda: f"the clipboard to change (it holds {seen['text']!r})", ignoring=UNSETTLED)
    return seen["text"]


class Receiver:
    """A destination on 127.0.0.1 that answers 200 only for a body signed with `secret`, and the
    status the test sets for everything else; it keeps what it received."""

    def __init__(self):
        self.secret = None
        self.status = 200
        self.received = []
        self.lock = threading.Lock()
        self.server = LoopbackServer(self.on_post)

    def on_post(self, handler, body):
        signature = handler.headers.get("X-Brisel-Signature", "")
        stamp = handler.headers.get("X-Brisel-Timestamp", "")
        with self.lock:
            secret = self.secret
            status = self.status
        expected = "sha256=" + hmac.new((secret or "").encode(), f"{stamp}.".encode() + body, hashlib.sha256).hexdigest()
        signed = secret is not None and hmac.compare_digest(signature, expected)
        with self.lock:
            self.received.append({"path": handler.path, "signed": signed, "event": handler.headers.get("X-Brisel-Event")})
        handler.send_response(status if signed or status != 200 else 401)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def url(self, path):
        return f"{self.server.base}{path}"


class SettingsMac(PageCase):
    @classmethod
    def setUpClass(cls):
        rs.require_sound_server(cls)
        cls.home = rs.prepared_home("settings-mac")
        cls.session = rs.start_session(cls.home, "settings-mac.log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)
        cls.receiver = Receiver()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.server.close()
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def open_tab(self, label):
        s = self.session
        self.go("/")
        self.go("/settings")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL'")
        s.click_xpath(f"//button[contains(@class,'settings-nav-row')][span[text()='{label}']]")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === arguments[0]", args=(label.upper(),))

    def press(self, xpath):
        self.session.execute("document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.scrollIntoView({block: 'center'})", xpath)
        self.session.click_xpath(xpath)

    def button_enabled(self, label):
        return self.session.execute("const b = [...document.querySelectorAll('button')].find(b => b.textContent === arguments[0]);"
                                    "return !!b && !b.disabled;", label)

    def set_field(self, label, text):
        """Replaces a settings text field's value as typing would (select all, then the keys)."""
        selector = f"input[aria-label='{label}']"
        self.session.execute("const i = document.querySelector(arguments[0]); i.scrollIntoView({block: 'center'}); i.focus(); i.select();", selector)
        self.session.type_text(selector, "\ue003" + text if text else "\ue003")

    def test_a_destination_is_tested_against_its_signature_then_saved(self):
        s = self.session
        self.open_tab("Send to")
        self.wait_text("No apps connected.")
        s.click_button("Add a webhook")
        s.wait_for("return !!document.querySelector(\"input[aria-label='URL']\")")
        s.type_text("input[aria-label='Name']", "Receiver")
        # The secret is generated in the form and shown once: Copy puts it on the desktop clipboard.
        s.wait_for("return (document.querySelector('[data-testid=destination-secret]')?.textContent ?? '').length > 0")
        shown = s.execute("return document.querySelector('[data-testid=destination-secret]').textContent")
        s.click_button("Copy")
        secret = clipboard_becomes(lambda t: len(t) > 20 and t[:8] + "…" + t[-9:] == shown)
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Copied')")
        with self.receiver.lock:
            self.receiver.secret = secret
            self.receiver.status = 200

        s.type_text("input[aria-label='URL']", self.receiver.url("/hook/a"))
        self.assertFalse(self.button_enabled("Save destination"))
        s.click_button("Send a test payload")
        self.wait_text("Test passed · send again")
        self.assertTrue(self.button_enabled("Save destination"))
        with self.receiver.lock:
            test_posts = [r for r in self.receiver.received if r["path"] == "/hook/a"]
        self.assertTrue(test_posts and all(r["signed"] and r["event"] == "test.ping" for r in test_posts), test_posts)

        # A changed URL is untested: Save is off until the next passed test.
        s.type_text("input[aria-label='URL']", "x")
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Send a test payload')")
        self.assertFalse(self.button_enabled("Save destination"))
        s.type_text("input[aria-label='URL']", "\ue003")
        s.click_button("Send a test payload")
        self.wait_text("Test passed · send again")
        s.click_button("Save destination")
        s.wait_for("return !document.querySelector(\"input[aria-label='URL']\")")
        self.wait_text("Receiver")
        listed = self.ok(s.invoke("api_list_destinations"))
        self.assertEqual([(d["name"], d["url"], d["enabled"]) for d in listed], [("Receiver", self.receiver.url("/hook/a"), True)])

    def test_b_a_send_rule_moves_from_one_destination_to_another(self):
        s = self.session
        for name in ("First", "Second"):
            self.ok(s.invoke("api_create_destination", {"name": name, "url": self.receiver.url(f"/rule/{name}"), "secret": "rule-secret",
                                                        "sendTranscript": False, "sendConsent": True}))
        ids = {d["name"]: d["id"] for d in self.ok(s.invoke("api_list_destinations"))}
        started = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
        meeting_id = self.ok(s.invoke("api_save_transcript", {
            "meetingTitle": "Tagged", "transcripts": [line(0, "Hello.", 0.0)], "folderPath": None, "platform": None, "startedAt": iso(started),
            "endedAt": iso(started + datetime.timedelta(seconds=30)), "summaryLanguage": None}))["meeting_id"]
        self.ok(s.invoke("api_set_meeting_tag", {"meetingId": meeting_id, "tag": "Sales"}))
        self.ok(s.invoke("api_set_destination_rule", {"id": ids["First"], "tag": "Sales"}))

        self.open_tab("Computer")
        row = "//div[contains(@class,'settings-row')][.//p[text()='Second']]//button[text()='Ask each time']"
        s.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue", args=(row,))
        self.press(row)
        self.wait_text("Now automatic for First. Choosing it moves the rule here.")
        s.click_xpath("//div[@role='dialog']//button[starts-with(normalize-space(), 'Automatic for Sales')]")
        rules = lambda: {d["name"]: d["auto_tag"] for d in self.ok(s.invoke("api_list_destinations"))}
        until(lambda: rules().get("Second") == "Sales" and rules().get("First") is None, 30,
              lambda: f"the Sales rule moved from First to Second (rules: {rules()})", ignoring=UNSETTLED)
        s.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue",
                   args=("//div[contains(@class,'settings-row')][.//p[text()='First']]//button[text()='Ask each time']",))

    def test_c_delivery_history_retries_a_failed_delivery(self):
        s = self.session
        hook = self.ok(s.invoke("api_create_webhook", {"url": self.receiver.url("/events"), "description": "Events",
                                                       "eventTypes": ["transcription.completed"], "payloadMode": "metadata_only"}))
        with self.receiver.lock:
            self.receiver.status = 400
        self.open_tab("Computer")
        more = f"//div[contains(@class,'webhook-row')][.//p[text()='{self.receiver.url('/events')}']]//button[text()='More']"
        s.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue", args=(more,))
        self.press(more)
        s.click_xpath("//div[@role='menu']//button[text()='Send test ping']")
        self.wait_text("Test ping sent")
        deliveries = lambda: self.ok(s.invoke("api_list_webhook_deliveries", {"webhookId": hook["id"], "limit": 50, "offset": 0}))["deliveries"]
        until(lambda: [d["status"] for d in deliveries()] == ["failed"], 60,
              lambda: f"the test ping's one delivery failed (deliveries: {[d['status'] for d in deliveries()]})", ignoring=UNSETTLED)

        with self.receiver.lock:
            self.receiver.status = 200
            self.receiver.secret = hook["secret"]
        self.press(more)
        s.click_xpath("//div[@role='menu']//button[text()='Delivery history']")
        s.wait_for("return !!document.querySelector('.delivery-table')")
        self.assertIn("failed", s.execute("return document.querySelector('.delivery-table tbody tr').innerText"))
        s.click_xpath("//table[contains(@class,'delivery-table')]//button[text()='Retry']")
        self.wait_text("Retry queued")
        until(lambda: deliveries()[0]["status"] != "failed", 30, "the retried delivery no longer failed", ignoring=UNSETTLED)
        s.click_button("Close")

    def test_d_local_api_answers_with_the_token_shown_once(self):
        s = self.session
        port = free_port()
        # Set while off: only stored, so the switch below starts on a port no other run holds.
        self.ok(s.invoke("api_set_local_api_port", {"port": port}))
        self.open_tab("Computer")
        s.wait_for(SWITCH + "return !!s && !s.disabled;", args=("Local API",))
        self.press("//label[text()='Local API']")
        self.wait_text("New token · shown once")
        self.wait_text(f"http://127.0.0.1:{port}/api/v1")
        token = s.execute("const t = [...document.querySelectorAll('.settings-row-title')].find(p => p.textContent === 'New token · shown once');"
                          "return t.closest('.settings-row').querySelector('.settings-path').textContent")
        self.assertTrue(token)
        clipboard_becomes(lambda t: t == token)

        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/health", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/meetings", headers={"Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/meetings", timeout=10)
        self.assertEqual(refused.exception.code, 401)

        # A port another process holds: the API stays on but cannot listen, and the tab says so.
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        try:
            held = holder.getsockname()[1]
            self.set_field("Port", str(held))
            s.click_button("Save")
            self.wait_text("Failed to update port")
            self.open_tab("Computer")
            self.wait_text("On, but not listening. Check that the port is free.")
        finally:
            holder.close()
        self.press("//label[text()='Local API']")
        until(lambda: self.ok(s.invoke("api_get_local_api_status"))["enabled"] is False, 30, "the local API switched off",
              ignoring=UNSETTLED)

    def test_e_device_pickers_list_the_sound_server_and_store_the_choice(self):
        s = self.session
        devices = self.ok(s.invoke("get_audio_devices"))
        sources = [d["name"] for d in devices if d["device_type"] == "Input"]
        sinks = [d["name"] for d in devices if d["device_type"] == "Output"]
        self.assertTrue(sources and sinks, devices)
        self.open_tab("Computer")
        for title, names, key in (("Microphone", sources, "preferred_mic_device"), ("System audio", sinks, "preferred_system_device")):
            row = f"//button[contains(@class,'settings-value-row')][.//span[text()='{title}']]"
            s.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue", args=(row,))
            self.press(row)
            s.wait_for("return !!document.querySelector('[role=dialog] [role=radiogroup]')")
            listed = s.execute("return [...document.querySelectorAll('[role=dialog] [role=radio]')].map(r => r.getAttribute('aria-label'))")
            self.assertEqual(listed[1:], names)
            s.click_xpath(f"//div[@role='dialog']//button[@role='radio'][@aria-label='{names[-1]}']")
            kind = "input" if key == "preferred_mic_device" else "output"
            until(lambda: self.ok(s.invoke("get_recording_preferences"))[key] == f"{names[-1]} ({kind})", 30,
                  f"{key} stored as {names[-1]} ({kind})", ignoring=UNSETTLED)
            s.wait_for("return !document.querySelector('[role=dialog]')")

    def test_f_where_you_record_reaches_the_consent_settings(self):
        s = self.session
        self.open_tab("Computer")
        chip = "//div[@aria-label='Where you record']//button[text()='Deutschland']"
        s.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue", args=(chip,))
        self.press(chip)
        until(lambda: self.ok(s.invoke("api_get_consent_settings"))["region"] == "DE", 30, "the recording region stored as DE",
              ignoring=UNSETTLED)
        self.wait_text("Everyone must agree before anything is kept. The announcement is in German.")

    def test_g_the_dictation_window_sends_the_stored_language_at_start(self):
        s = self.session
        s.execute("localStorage.setItem('dictationLanguage', 'fr'); window.__heard = [];"
                  "window.__BRISEL_INTERNALS__.listen('dictation-language-changed', e => window.__heard.push(e.payload));")
        main = s.get("/window")
        handles = s.get("/window/handles")
        others = [h for h in handles if h != main]
        self.assertTrue(others, handles)
        s._request("POST", f"/session/{s.id}/window", {"handle": others[0]})
        try:
            s.wait_for("return location.pathname === '/dictation-hud'")
            s.execute("location.reload()")
            s.wait_for("return !!document.querySelector('.hud-root')")
        finally:
            s._request("POST", f"/session/{s.id}/window", {"handle": main})
        try:
            s.wait_for("return window.__heard.includes('fr')")
        finally:
            s.execute("localStorage.removeItem('dictationLanguage')")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


if __name__ == "__main__":
    unittest.main(verbosity=2)
