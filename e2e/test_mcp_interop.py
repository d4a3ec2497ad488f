"""The two programs with an MCP client no one here wrote: the official TypeScript SDK's stdio
client starts brisel-mcp, which reads the fixture meetings through the local API of a running
brisel."""

import hashlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import unittest
import urllib.request

from harness import free_port, remove_home, temp_home, until

BINARY = os.environ["BRISEL_BIN"]
MCP = os.environ["BRISEL_MCP_BIN"]
FIXTURE_DB = os.environ["BRISEL_FIXTURE_DB"]
SOURCE = os.environ["BRISEL_SOURCE_DIR"]
IDENTIFIER = "brisel.recorder.app"
KEY = "brsl_lsk_" + "0123456789abcdef" * 4
INTEROP = os.path.join(SOURCE, "e2e", "mcp_interop")


def wait_for_health(port, proc, seconds=60):
    """The local API's health answer, once it gives one; fails at once if brisel has ended."""
    def health():
        if proc.poll() is not None:
            raise AssertionError(f"brisel ended early with {proc.returncode}")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/health", timeout=2) as r:
            return json.loads(r.read())
    return until(health, seconds, f"the local API to answer on port {port}", every=0.2, ignoring=(OSError,))


class TypeScriptSdkClient(unittest.TestCase):
    def test_the_official_sdk_lists_and_calls_every_tool(self):
        home = temp_home("mcp-interop")
        proc = None
        try:
            folder = os.path.join(home, "data", IDENTIFIER)
            os.makedirs(folder)
            subprocess.run([FIXTURE_DB, folder], check=True, capture_output=True)
            port = free_port()
            with sqlite3.connect(os.path.join(folder, "meeting_minutes.sqlite")) as db:
                with open(os.path.join(SOURCE, "app", "tests", "local_api", "fixtures", "meetings.sql"), encoding="utf-8") as f:
                    db.executescript(f.read())
                # The user switched the API on earlier: start-up brings it back on this port.
                db.execute("INSERT INTO local_api_settings (id, enabled, port, hashed_api_key, key_created_at) "
                           "VALUES ('1', 1, ?, ?, '2026-07-01T08:00:00+00:00')",
                           (port, hashlib.sha256(KEY.encode()).hexdigest()))
            env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
            proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.assertEqual(wait_for_health(port, proc), {"status": "ok"})

            client = subprocess.run(
                ["node", os.path.join(INTEROP, "client.mjs")], cwd=INTEROP, capture_output=True, text=True, timeout=120,
                env=dict(os.environ, BRISEL_MCP_BIN=MCP, BRISEL_API_KEY=KEY,
                         BRISEL_API_BASE_URL=f"http://127.0.0.1:{port}/api/v1"))
            self.assertEqual(client.returncode, 0, client.stderr)
            seen = json.loads(client.stdout)

            self.assertEqual(seen["server"], {"name": "brisel-mcp", "version": "0.4.3"})
            self.assertEqual(seen["capabilities"], {"tools": {}})
            self.assertEqual(seen["instructions"],
                             "Read-only access to Brisel meetings, transcripts, and summaries via the local REST API.")
            self.assertEqual([t["name"] for t in seen["tools"]], ["check_connection", "get_meeting", "list_meetings"])
            self.assertEqual(seen["tools"][1]["inputSchema"]["required"], ["meeting_id"])

            calls = seen["calls"]
            self.assertEqual(calls["check_connection"], {"content": [{"type": "text", "text": '{"status":"ok"}'}], "isError": False})
            listed = json.loads(calls["list_meetings"]["content"][0]["text"])
            self.assertEqual([m["id"] for m in listed["meetings"]], ["m-review", "m-standup"])
            self.assertEqual(listed["total"], 4)
            meeting = json.loads(calls["get_meeting"]["content"][0]["text"])
            self.assertFalse(calls["get_meeting"]["isError"])
            self.assertEqual(sorted(meeting), ["meeting", "summary", "transcript"])
            self.assertEqual(meeting["meeting"]["title"], "Daily stand-up")
            self.assertEqual(meeting["summary"]["status"], "completed")
            self.assertEqual([line["id"] for line in meeting["transcript"]["transcripts"]], ["t-0", "t-1"])
            self.assertEqual(calls["get_meeting_missing"], {"content": [{"type": "text", "text": "Meeting not found."}], "isError": True})
            self.assertEqual(seen["protocolError"]["code"], -32602)
            self.assertIn("missing field `meeting_id`", seen["protocolError"]["message"])
        finally:
            if proc is not None:
                proc.send_signal(signal.SIGTERM)
                try:
                    _, err = proc.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    _, err = proc.communicate()
                if proc.returncode not in (0, -signal.SIGTERM):
                    print(err)
            remove_home(home)


if __name__ == "__main__":
    unittest.main(verbosity=2)
