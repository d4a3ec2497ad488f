"""Usage analytics at launch, end to end: the real brisel binary, its pages and "analytics.json",
sending to a fake ingestion server on 127.0.0.1."""

import json
import os
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import end_process, remove_home, temp_home, until

BINARY = os.environ["BRISEL_BIN"]
IDENTIFIER = "brisel.recorder.app"
LAUNCH_EVENTS = ["$identify", "session_started", "session_started", "user_first_launch", "app_started", "daily_active_user"]


class FakeIngestion:
    def __init__(self):
        self.events = []
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.events.append(json.loads(body))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/capture"

    def received(self):
        with self.lock:
            return list(self.events)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AnalyticsAtLaunch(unittest.TestCase):
    def setUp(self):
        self.home = temp_home("analytics")
        self.data = os.path.join(self.home, "data", IDENTIFIER)
        os.makedirs(self.data)
        self.ingestion = FakeIngestion()
        self.proc = None

    def tearDown(self):
        if self.proc:
            end_process(self.proc)
        self.ingestion.close()
        remove_home(self.home)

    def store(self):
        try:
            with open(os.path.join(self.data, "analytics.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def launch(self, stored):
        with open(os.path.join(self.data, "analytics.json"), "w") as f:
            json.dump(stored, f)
        env = dict(os.environ, NO_AT_BRIDGE="1", HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   BRISEL_DIARIZATION_RELEASE_HOST="http://127.0.0.1:9",
                   BRISEL_ANALYTICS_ENDPOINT=self.ingestion.url, BRISEL_ANALYTICS_KEY="phc_test_key")
        self.proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_with_consent_the_launch_sends_its_events_under_the_stored_user_id(self):
        self.launch({"analyticsOptedIn": True, "analyticsDefaultOffMigrationV1": True})
        names = lambda: [e["event"] for e in self.ingestion.received()]
        until(lambda: "daily_active_user" in names(), 120, lambda: f"the daily_active_user event among {names()}")
        # Other reports (the sidebar's backend connection, say) may come in between.
        self.assertEqual([n for n in names() if n in LAUNCH_EVENTS], LAUNCH_EVENTS)
        user_id = self.store().get("user_id")
        self.assertRegex(user_id or "", r"^user_\d+_[0-9a-z]{1,9}$")
        for event in self.ingestion.received():
            self.assertEqual(event["distinct_id"], user_id, event["event"])
            self.assertEqual(event["api_key"], "phc_test_key")
            self.assertEqual(event["properties"]["app_version"], "0.4.3", event["event"])
        self.assertIs(self.store().get("is_first_launch"), False)

    def test_without_consent_nothing_is_sent(self):
        # A store from before the default-off rule: the launch turns sharing off and marks it.
        self.launch({"analyticsOptedIn": True})
        until(lambda: self.store().get("analyticsDefaultOffMigrationV1") is True, 120, lambda: f"the migration's mark in {self.store()}")
        # Once the store is rewritten the provider has read the consent as off and starts nothing.
        self.assertIs(self.store().get("analyticsOptedIn"), False)
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.assertEqual(self.ingestion.received(), [])
        self.assertNotIn("user_id", self.store())


if __name__ == "__main__":
    unittest.main()
