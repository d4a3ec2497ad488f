"""The Computer tab's models sections on the real binary, with fake model servers on 127.0.0.1: the
writer's Large tier keeps the old writer until its download ends and then switches, a pending Large
that is cancelled leaves the current tier, and a Whisper model is downloaded, used and removed.

The recommended writer follows this machine's memory (14 GiB or more gives the larger model), so
brisel runs with a preloaded fixture that reports 8 GiB, and recommends "qwen3.5:2b" as Standard;
the shipped program carries no switch for it. The servers send files of the
catalogue's sizes (the format's magic bytes, then zeros): the downloads check sizes and headers."""

import http.server
import json
import os
import time
import unittest

import recording_support as rs
from harness import WebDriverError, free_port, store_settings, until
from loopback import MIB, LoopbackServer, ModelFileServer, ThreadedServer, send_chat
from page_case import PageCase

# The larger writer at the lower end of its size window (its catalogue size less a tenth).
WRITER_PATH = "/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf"
WRITER_SIZE = 2352 * MIB
WHISPER_PATH = "/e2e/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin"
WHISPER_SIZE = 31 * MIB

PICKER = "const p = document.querySelector(`[data-role=\"${arguments[0]}\"]`);"
SELECTED = PICKER + "return p && p.querySelector('[aria-checked=true]')?.textContent;"
LINE = PICKER + "return p && p.querySelector(`[data-tier=\"${arguments[1]}\"]`)?.textContent;"
ROW = "const r = document.querySelector(`[data-model-row=\"${arguments[0]}\"]`);"


class ModelsSettings(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ModelFileServer({WRITER_PATH: (WRITER_SIZE, b"GGUF\x03\x00\x00\x00"), WHISPER_PATH: (WHISPER_SIZE, b"lmgg")})
        cls.home = rs.prepared_home("models-settings")
        store_settings(cls.home, {"builtin_ai.model_hub_url": cls.server.base_url,
                                  "whisper.model_hub_url": cls.server.base_url,
                                  "whisper.model_hub_account": "e2e"})
        cls.session = rs.start_session(cls.home, "models-settings.log", extra_env={"LD_PRELOAD": os.environ["BRISEL_SMALL_MEMORY"]})
        rs.wait_for_hook(cls.session, "ready", timeout=60)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.server.close()
        rs.remove_home(cls.home)

    def open_models(self):
        s = self.session
        self.go("/")
        self.go("/settings/models")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'COMPUTER'")
        s.wait_for(PICKER.replace("arguments[0]", "'Writer'") + "return !!p", timeout=60)

    def press(self, xpath, timeout=60):
        """Clicks what `xpath` finds, once it is there and enabled, after bringing it into view. A
        click that something passing over it (a toast, a closing sheet) takes is tried again."""
        self.session.wait_for("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue; return !!e && !e.disabled",
                              timeout=timeout, args=(xpath,))
        def clicked():
            self.session.execute("document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.scrollIntoView({block: 'center'})", xpath)
            try:
                self.session.click_xpath(xpath)
                return True
            except WebDriverError as e:
                if "intercepted" not in str(e):
                    raise
                return False
        until(clicked, timeout, f"a click on {xpath} that nothing passing over it takes", every=0.2)

    def line(self, role, tier):
        return self.session.execute(LINE, role, tier) or ""

    def row_text(self, title):
        return self.session.execute(ROW + "return r ? r.textContent : ''", title)

    def transcript(self):
        t = self.ok(self.session.invoke("api_get_transcript_config"))
        return (t["provider"], t["model"])

    def model_config(self):
        return self.ok(self.session.invoke("api_get_model_config"))

    def test_writer_large_keeps_the_old_writer_until_ready_and_a_cancel_leaves_the_tier(self):
        s = self.session
        self.ok(s.invoke("api_save_model_config", {"provider": "builtin-ai", "model": "qwen3.5:2b", "whisperModel": "large-v3",
                                                   "apiKey": None, "ollamaEndpoint": None}))
        self.server.pause = 0.5
        self.open_models()
        until(lambda: s.execute(SELECTED, "Writer") == "Standard",
                   what=f"Standard selected: {self.model_config()} {s.execute(PICKER + 'return p && p.textContent', 'Writer')}")
        self.assertEqual(s.execute(LINE, "Writer", "large"), "Large Qwen 3.5 4B · 2.6 GB · Downloads when you choose it")

        # A slow download is cancelled: the tier stays, the line drops the download.
        s.execute("window.__e2eWriterEvents = [];"
                  "window.__BRISEL_INTERNALS__.listen('builtin-ai-download-progress', e => window.__e2eWriterEvents.push(e.payload.status));")
        self.press("//div[@data-role='Writer']//button[@role='radio'][text()='Large']")
        until(lambda: "downloading" in (s.execute("return window.__e2eWriterEvents") or []), what="the Large download's first event")
        until(lambda: "· Downloading" in self.line("Writer", "large"), what="the Large download's line")
        self.assertEqual(s.execute(SELECTED, "Writer"), "Standard")
        self.assertEqual(self.model_config()["model"], "qwen3.5:2b")
        self.press("//div[@data-role='Writer']//button[text()='Cancel the download']")
        until(lambda: "cancelled" in s.execute("return window.__e2eWriterEvents"), what="the cancelled event")
        # The back end lets go of a cancelled download a moment after its event: once it has
        # hung up on the server, a new download of the model may start.
        until(lambda: self.server.sending == 0, what="the cancelled transfer's end")
        until(lambda: self.line("Writer", "large").endswith("Downloads when you choose it")
                   and not s.execute(PICKER + "return [...p.querySelectorAll('button')].some(b => b.textContent === 'Cancel the download')", "Writer"),
                   what="the cancelled download's line")
        self.assertEqual(s.execute(SELECTED, "Writer"), "Standard")
        self.assertEqual(self.model_config()["model"], "qwen3.5:2b")

        # At full speed the download ends and the writer switches, with the toast.
        self.server.pause = 0.0
        self.press("//div[@data-role='Writer']//button[@role='radio'][text()='Large']")
        self.wait_text("Qwen 3.5 4B is ready and in use", timeout=600)
        until(lambda: s.execute(SELECTED, "Writer") == "Large", what="Large selected")
        config = self.model_config()
        self.assertEqual((config["provider"], config["model"]), ("builtin-ai", "qwen3.5:4b"))
        self.assertIn("Needs about 6 GB of free memory.", s.execute("return document.querySelector('[data-role=\"Writer\"]').textContent"))
        rs.screenshot(s, "models-writer-large.png")

    def test_whisper_model_downloads_is_used_and_removed(self):
        s = self.session
        self.open_models()
        title = "Whisper tiny-q5_1"
        s.wait_for(ROW + "return !!r", timeout=60, args=(title,))
        self.press(f"//div[@data-model-row='{title}']//button[text()='Download']")
        self.wait_text(f"{title} ready", timeout=300)
        # The download's end chooses it for transcription.
        until(lambda: "in use" in self.row_text(title), what="the new model in use")
        self.assertEqual(self.transcript(), ("localWhisper", "tiny-q5_1"))

        # With another model stored as the choice (read again on a reload), Use brings it back.
        self.ok(s.invoke("api_save_transcript_config", {"provider": "localWhisper", "model": "tiny", "apiKey": None}))
        s.execute("location.reload()")
        rs.wait_for_hook(s, "ready", timeout=60)
        self.open_models()
        s.wait_for(ROW + "return !!r && [...r.querySelectorAll('button')].some(b => b.textContent === 'Use')", timeout=60, args=(title,))
        self.press(f"//div[@data-model-row='{title}']//button[text()='Use']")
        self.wait_text(f"Switched to {title}")
        until(lambda: self.transcript() == ("localWhisper", "tiny-q5_1"), what="tiny-q5_1 in use again")
        until(lambda: "in use" in self.row_text(title), what="the row in use")

        self.press(f"//div[@data-model-row='{title}']//button[text()='Remove']")
        self.wait_text(f"{title} deleted")
        until(lambda: "Download" in self.row_text(title) and "in use" not in self.row_text(title), what="the removed row")
        self.assertFalse(any(f == "ggml-tiny-q5_1.bin" for _, _, files in os.walk(rs.data_folder(self.home)) for f in files))
        self.assertIn(WHISPER_PATH, self.server.requested)

    def test_cloud_route_opens_general_in_the_shipped_build(self):
        s = self.session
        self.go("/")
        self.go("/settings/cloud")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL'")
        self.assertFalse(s.execute("return [...document.querySelectorAll('.settings-nav-label')].some(l => l.textContent === 'Brisel Cloud')"))


class FakeOllama(ThreadedServer):
    """An Ollama server on 127.0.0.1: its model list, a pull that streams a few progress lines and
    then lists the model, and deletion."""

    def __init__(self, models=()):
        self.models = list(models)
        self.pulled = []
        self.deleted = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/api/tags":
                    return self.answer(404, {"error": "not found"})
                self.answer(200, {"models": [{"name": n, "model": n, "modified_at": "2026-12-01T10:00:00Z", "size": 815_319_791}
                                             for n in server.models]})

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                if self.path != "/api/pull":
                    return self.answer(404, {"error": "not found"})
                name = body.get("name")
                server.pulled.append(name)
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.end_headers()
                total = 1000
                for done in (0, 250, 500, 750, 1000):
                    self.wfile.write((json.dumps({"status": "pulling", "completed": done, "total": total}) + "\n").encode())
                    self.wfile.flush()
                    time.sleep(0.4)
                server.models.append(name)
                self.wfile.write(b'{"status":"success"}\n')
                self.wfile.flush()
                self.close_connection = True

            def do_DELETE(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                name = body.get("name")
                server.deleted.append(name)
                if name in server.models:
                    server.models.remove(name)
                self.answer(200, {})

            def log_message(self, *args):
                pass

        super().__init__(Handler)


class SummaryModel(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("summary-model")
        cls.session = rs.start_session(cls.home, "summary-model.log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    press = ModelsSettings.press

    def open_provider(self, label):
        s = self.session
        self.go("/")
        self.go("/settings/models")
        s.wait_for("return !!document.querySelector('[aria-label=\"Provider\"]')", timeout=60)
        self.press(f"//div[@aria-label='Provider']/button[text()='{label}']")

    def set_field(self, label, text):
        """Empties the field, then types `text` key by key."""
        s = self.session
        s.execute("document.querySelector(`input[aria-label=\"${arguments[0]}\"]`).scrollIntoView({block: 'center'})", label)
        length = s.execute("return document.querySelector(`input[aria-label=\"${arguments[0]}\"]`).value.length", label)
        if length:
            s.type_text(f'input[aria-label="{label}"]', "\ue010" + "\ue003" * length)  # End, then Backspace
        if text:
            s.type_text(f'input[aria-label="{label}"]', text)

    def wait_saved(self, expected, *keys):
        """Waits for Save's toast, then for the stored configuration to read `expected`. The toast
        alone does not tell this Save from an earlier one: an earlier toast stays up while the
        pointer rests on it."""
        self.wait_text("Model settings saved successfully")
        stored = lambda: tuple(self.ok(self.session.invoke("api_get_model_config"))[k] for k in keys)
        until(lambda: stored() == expected, 10, lambda: f"the stored {keys} to read {expected} (they read {stored()})")

    def rows(self):
        return self.session.execute("return [...document.querySelectorAll('[data-ollama-models] [data-model-row]')].map(r => r.dataset.modelRow)")

    def test_ollama_address_fetch_pull_and_remove(self):
        s = self.session
        listed = FakeOllama(["llama3.2:latest", "qwen2.5:7b"])
        empty = FakeOllama()
        try:
            self.open_provider("Ollama")
            self.set_field("Ollama address", listed.base_url)
            self.wait_text("The address changed. Fetch models to load the ones at the new address before saving.")
            self.assertTrue(s.execute("return [...document.querySelectorAll('button')].find(b => b.textContent === 'Save').disabled"))
            self.press("//button[text()='Fetch models']")
            self.wait_text(f"Using {listed.base_url}")
            s.wait_for("return document.querySelectorAll('[data-ollama-models] [data-model-row]').length === 2")
            self.assertEqual(sorted(self.rows()), ["llama3.2:latest", "qwen2.5:7b"])

            # The server started empty: the recommended model is pulled with progress, then listed.
            self.set_field("Ollama address", empty.base_url)
            self.press("//button[text()='Fetch models']")
            self.wait_text("No models found. Download a recommended model")
            s.execute("""
              window.__e2eSeen = [];
              new MutationObserver(() => {
                for (const d of document.querySelectorAll('[data-ollama-models] .settings-row-description')) {
                  if (!window.__e2eSeen.includes(d.textContent)) window.__e2eSeen.push(d.textContent);
                }
              }).observe(document.body, {subtree: true, childList: true, characterData: true});
            """)
            self.press("//div[@data-ollama-models]//div[@data-model-row='gemma3:1b']//button[text()='Download']")
            s.wait_for("return [...document.querySelectorAll('[data-ollama-models] [data-model-row=\"gemma3:1b\"] button')].some(b => b.textContent === 'Use')",
                       timeout=60)
            self.assertEqual(empty.pulled, ["gemma3:1b"])
            seen = s.execute("return window.__e2eSeen")
            self.assertTrue(any(t.startswith("Downloading · ") for t in seen), seen)

            # Removal asks first.
            self.press("//div[@data-ollama-models]//div[@data-model-row='gemma3:1b']//button[text()='Remove']")
            self.wait_text("Remove gemma3:1b?")
            self.assertEqual(empty.deleted, [])
            self.session.click_xpath("//div[@role='dialog']//button[text()='Remove']")
            self.wait_text("No models found. Download a recommended model")
            self.assertEqual(empty.deleted, ["gemma3:1b"])

            # Save takes the fetched address.
            self.set_field("Ollama address", listed.base_url)
            self.press("//button[text()='Fetch models']")
            s.wait_for("return document.querySelectorAll('[data-ollama-models] [data-model-row]').length === 2")
            self.press("//div[@data-ollama-models]//div[@data-model-row='qwen2.5:7b']//button[text()='Use']")
            self.press("//button[text()='Save']")
            self.wait_saved(("ollama", "qwen2.5:7b", listed.base_url), "provider", "model", "ollamaEndpoint")

            # An address where nothing listens (one this page never fetched from).
            self.set_field("Ollama address", f"http://127.0.0.1:{free_port()}")
            self.press("//button[text()='Fetch models']")
            self.wait_text("Ollama is not installed or not running", timeout=120)
        finally:
            listed.close()
            empty.close()

    def test_custom_endpoint_test_and_save(self):
        s = self.session
        seen = []

        def on_post(handler, body):
            seen.append((handler.path, json.loads(body)))
            send_chat(handler, "Hi")

        server = LoopbackServer(on_post)
        try:
            self.open_provider("Ollama")
            self.press("//button[text()='Configure']")
            self.set_field("Endpoint URL", server.base + "/v1")
            self.set_field("Model name", "local-writer")
            self.press("//button[text()='Test']")
            self.wait_text("Connection successful and response validated")
            self.assertEqual(seen[0][0], "/v1/chat/completions")
            self.assertEqual(seen[0][1]["model"], "local-writer")
            self.press("//button[text()='Save']")
            self.wait_saved(("custom-openai", "local-writer"), "provider", "model")
            custom = self.ok(s.invoke("api_get_custom_openai_config"))
            self.assertEqual(custom["endpoint"], server.base + "/v1")
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
