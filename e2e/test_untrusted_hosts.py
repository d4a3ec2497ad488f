"""What a host on the other end can make of the real brisel: a webhook receiver whose address
redirects, and (below) a speaker-model host that serves models the library cannot run or never
finishes sending. Each host is a fake on 127.0.0.1."""

import http.server
import os
import threading
import unittest

import recording_support as rs
from harness import until
from loopback import ThreadedServer


class Receivers:
    """Two receivers on 127.0.0.1 ports of their own. The origin answers POST /hook/<status> with
    that status and Location /final (its own), and POST /away/<status> with Location at the other
    port; /final takes anything with 200. Every request is kept as (port, method, path, body
    length)."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        receivers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with receivers.lock:
                    receivers.seen.append((self.server.server_address[1], self.command, self.path, len(body)))
                parts = self.path.strip("/").split("/")
                if parts[0] in ("hook", "away") and len(parts) == 2:
                    self.send_response(int(parts[1]))
                    self.send_header("Location", "/final" if parts[0] == "hook" else receivers.other.base_url + "/in")
                else:
                    self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.origin = ThreadedServer(Handler)
        self.other = ThreadedServer(Handler)

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen

    def close(self):
        self.origin.close()
        self.other.close()


class WebhookRedirects(unittest.TestCase):
    """A delivery and the destination test count only the answer to their payload: a 301 or 302
    within the address's origin sends the payload again to the new address, one to another port
    fails naming that address."""

    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("webhook-redirects")
        cls.receivers = Receivers()
        cls.session = rs.start_session(cls.home, "webhook-redirects.log")
        until(lambda: cls.session.invoke("api_list_webhooks")[0] == "ok", 90, "the back end")

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.receivers.close()
        rs.remove_home(cls.home)

    def ping(self, url):
        """The stored delivery of a test ping to `url`, once it has an outcome."""
        kind, hook = self.session.invoke("api_create_webhook", {"url": url, "description": "redirect", "eventTypes": ["transcription.completed"],
                                                                "payloadMode": "metadata_only"})
        self.assertEqual(kind, "ok", hook)
        self.session.invoke("api_send_test_webhook_ping", {"id": hook["id"]})

        def delivered():
            kind, rows = self.session.invoke("api_list_webhook_deliveries", {"webhookId": hook["id"], "limit": 10, "offset": 0})
            rows = rows.get("deliveries", rows) if kind == "ok" and isinstance(rows, dict) else rows if kind == "ok" else []
            done = [r for r in rows if r.get("status") != "pending"]
            return done[0] if done else None
        return until(delivered, 60, f"the delivery to {url}")

    def destination_test(self, url):
        kind, result = self.session.invoke("api_test_destination", {"url": url, "secret": "s", "sendTranscript": False, "sendConsent": False})
        self.assertEqual(kind, "ok", result)
        return result

    def test_a_redirect_within_the_origin_carries_the_payload_and_one_elsewhere_fails_naming_it(self):
        origin, other = self.receivers.origin, self.receivers.other
        origin_port, other_port = origin.httpd.server_address[1], other.httpd.server_address[1]
        for status in (301, 302):
            with self.subTest(status=status):
                self.receivers.take()
                row = self.ping(f"{origin.base_url}/hook/{status}")
                seen = self.receivers.take()
                self.assertEqual(row["status"], "success", row)
                self.assertEqual([(m, p) for _, m, p, _ in seen], [("POST", f"/hook/{status}"), ("POST", "/final")], seen)
                self.assertGreater(seen[1][3], 0, "the payload reached the new address")

                row = self.ping(f"{origin.base_url}/away/{status}")
                self.assertEqual(row["status"], "failed", row)
                self.assertEqual(row["last_error"], f"The address redirects to {other.base_url}/in; use that address")
                self.assertEqual([s for s in self.receivers.take() if s[0] == other_port], [])

                result = self.destination_test(f"{origin.base_url}/hook/{status}")
                self.assertEqual(result["ok"], True, result)
                self.assertEqual([(port, m, p) for port, m, p, n in self.receivers.take() if n > 0],
                                 [(origin_port, "POST", f"/hook/{status}"), (origin_port, "POST", "/final")])

                result = self.destination_test(f"{origin.base_url}/away/{status}")
                self.assertEqual(result["ok"], False, result)
                self.assertEqual(result["status_code"], status)
                self.assertEqual(result["error"], f"The address redirects to {other.base_url}/in; use that address")
                self.assertEqual([s for s in self.receivers.take() if s[0] == other_port], [])


if __name__ == "__main__":
    unittest.main()
