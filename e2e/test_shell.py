"""The desktop shell end to end: the real brisel binary in a real web view, under Xvfb."""

import os
import subprocess
import time
import unittest

from harness import Session, brisel_pids, remove_home, temp_home
from x11 import Desktop

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")


class ShellEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.home = temp_home("shell")
        cls.session = Session(BINARY, cls.home, os.path.join(ARTIFACTS, "shell.log"))
        cls.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('h1')")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        for pid in brisel_pids(BINARY):
            os.kill(pid, 15)
        remove_home(cls.home)

    def test_page_comes_from_our_origin(self):
        url = self.session.get("/url")
        self.assertTrue(url.startswith("brisel://localhost/"), url)
        self.assertIn("Brisel", self.session.execute("return document.querySelector('h1').textContent"))
        self.session.screenshot(os.path.join(ARTIFACTS, "home.png"))

    def test_security_policy_blocks_unlisted_inline_script(self):
        ran = self.session.execute(
            "window.__probe = false;"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__probe = true';"
            "document.head.appendChild(s);"
            "return window.__probe;")
        self.assertFalse(ran)
        # The page's own scripts, allowed by their hashes, did run: React rendered the heading.
        self.assertTrue(self.session.execute("return !!document.querySelector('#root h1')"))

    def test_invoke_resolves_and_rejects(self):
        self.assertEqual(self.session.invoke("set_language_preference", {"language": "da"}), ["ok", None])
        self.assertEqual(self.session.invoke("tolmar_download_progress"), ["ok", {"downloading": False, "progress": 0}])
        self.assertEqual(self.session.invoke("api_ask "), ["err", "Command api_ask  not found"])
        self.assertEqual(self.session.invoke("set_app_foreground", {"foreground": "yes"}),
                         ["err", "invalid args `foreground` for command `set_app_foreground`: "
                                 "invalid type: string \"yes\", expected a boolean"])
        self.assertEqual(self.session.invoke("plugin:nothing|x"), ["err", "Command plugin:nothing|x not allowed by ACL"])
        self.assertEqual(self.session.invoke("plugin:fs|read_file", {"path": "/etc/passwd"}), ["err", "plugin fs not found"])

    def test_malformed_requests_do_not_crash(self):
        replies = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const ch = window.webkit.messageHandlers.brisel;"
            "Promise.allSettled([ch.postMessage('not json'), ch.postMessage(42), ch.postMessage('{\"cmd\": 5}'),"
            "  ch.postMessage(JSON.stringify({cmd: 'set_language_preference', args: {language: 'x'.repeat(5000000)}}))])"
            ".then(r => done(r.map(x => x.status === 'fulfilled' ? JSON.parse(x.value) : {rejected: String(x.reason)})));")
        self.assertTrue(replies[0]["err"].startswith("Malformed IPC request"))
        self.assertTrue(replies[1]["err"].startswith("Malformed IPC request"))
        self.assertTrue(replies[2]["err"].startswith("Malformed IPC request"))
        self.assertEqual(replies[3], {"ok": None})
        self.assertEqual(self.session.invoke("set_language_preference", {"language": "en"}), ["ok", None])

    def test_back_end_events_reach_the_page(self):
        got = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const stop = window.__BRISEL_INTERNALS__.listen('e2e-ping', e => { stop(); done(e); });"
            "window.__BRISEL_INTERNALS__.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 1}});")
        self.assertEqual(got, {"event": "e2e-ping", "payload": {"n": 1}})

    def test_store_plugin_round_trip(self):
        self.assertEqual(self.session.invoke("plugin:store|set", {"path": "e2e.json", "key": "k", "value": [1, 2]}), ["ok", None])
        self.assertEqual(self.session.invoke("plugin:store|get", {"path": "e2e.json", "key": "k"}), ["ok", [1, 2]])
        self.assertEqual(self.session.invoke("plugin:store|get", {"path": "../e2e.json", "key": "k"})[0], "err")

    def test_zz_close_hides_and_second_launch_focuses(self):
        desktop = Desktop()
        window = desktop.find("brisel")
        self.assertIsNotNone(window, "main window not found")
        self.assertTrue(desktop.is_mapped(window))
        [pid] = brisel_pids(BINARY)

        desktop.request_close(window)
        self._until(lambda: not desktop.is_mapped(window), "window hidden")
        time.sleep(0.5)
        self.assertEqual(brisel_pids(BINARY), [pid], "the process stays after closing the window")
        self.assertIn("Main window hidden to tray on close request", self.session.log_text())

        second = subprocess.run([BINARY, "--from-test"], env=self.session.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        self._until(lambda: desktop.is_mapped(window), "window shown again")
        self.assertEqual(brisel_pids(BINARY), [pid], "one process after a second launch")
        self.assertIn('Second app instance requested with args: ["' + BINARY + '", "--from-test"]', self.session.log_text())

    def _until(self, predicate, what, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        self.fail(f"timed out: {what}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
