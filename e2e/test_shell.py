"""The desktop shell end to end: the real brisel binary in a real web view, under Xvfb."""

import json
import math
import os
import re
import struct
import subprocess
import urllib.parse
import wave
import time
import unittest

from harness import AppTestCase, remove_home, temp_home, until
from x11 import Desktop

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")


# The web view paints the page once its fonts are in; a screenshot before that shows only the
# background.
PAINTED = ("const done = arguments[arguments.length - 1];"
           "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")


class ShellEndToEnd(AppTestCase):
    NAME = "shell"
    # A fresh data folder has no completed setup: the gate shows the setup once it has answered.
    READY = "return document.readyState === 'complete' && !!document.querySelector('[data-app=\"setup\"] h1')"

    def test_page_comes_from_our_origin(self):
        url = self.session.get("/url")
        self.assertTrue(url.startswith("brisel://localhost/"), url)
        self.assertEqual(self.session.execute("return document.querySelector('[data-app=\"setup\"] h1').textContent"),
                         "Meetings, remembered. On your computer only.")
        # Nothing of the application frame renders before setup is complete.
        self.assertFalse(self.session.execute("return !!document.querySelector('[data-app=\"ready\"], aside')"))
        self.session.execute_async(PAINTED)
        self.session.screenshot(os.path.join(ARTIFACTS, "setup-welcome.png"))

    def test_theme_and_fonts_come_with_the_program(self):
        state = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const faces = [...document.styleSheets].flatMap(s => [...s.cssRules]).filter(r => r instanceof CSSFontFaceRule);"
            "document.fonts.ready.then(() => done({"
            "  classes: [...document.documentElement.classList],"
            "  sources: faces.map(r => r.style.getPropertyValue('src')),"
            "  loaded: [...new Set([...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/\"/g, '')))],"
            "}));")
        self.assertEqual(len(state["classes"]), 1)
        self.assertIn(state["classes"][0], ("light", "dark"))
        # Latin and Latin-extended faces of 4 + 3 + 2 styles, each one woff2 file of our own.
        self.assertEqual(len(state["sources"]), 18, state)
        for source in state["sources"]:
            self.assertRegex(source, r'^url\("?(brisel://localhost)?/fonts/[a-z0-9-]+\.woff2"?\) format\("woff2"\)$')
        self.assertIn("Schibsted Grotesk", state["loaded"])
        self.assertIn("Source Serif 4", state["loaded"])
        files = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all([fetch('/fonts/schibsted-grotesk-latin-400-normal.woff2').then(r => r.arrayBuffer()),"
            "             fetch('/fonts/schibsted-grotesk-LICENSE.txt').then(r => r.text())])"
            ".then(([font, licence]) => done([String.fromCharCode(...new Uint8Array(font.slice(0, 4))), licence]), e => done(String(e)));")
        self.assertEqual(files[0], "wOF2")
        self.assertIn("SIL Open Font License", files[1])

    def test_security_policy_blocks_unlisted_inline_script(self):
        ran = self.session.execute(
            "window.__probe = false;"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__probe = true';"
            "document.head.appendChild(s);"
            "return window.__probe;")
        self.assertFalse(ran)
        # The page's own scripts, allowed by their hashes, did run: React rendered the gate's answer.
        self.assertTrue(self.session.execute("return !!document.querySelector('#root [data-app] h1')"))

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
            # The channel carries every answer as the message of its rejection.
            ".then(r => done(r.map(x => x.status === 'rejected' ? JSON.parse(x.reason.message) : {fulfilled: x.value})));")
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

    def test_hostile_payloads_leave_no_mark(self):
        data = os.path.join(self.home, "data", "brisel.recorder.app")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "victim.txt"), "w") as f:
            f.write("keep me")
        reply = self.session.invoke("plugin:store|set", {"path": "victim.txt\u0000.json", "key": "k", "value": 1})
        self.assertEqual(reply[0], "err")
        self.assertTrue(reply[1].startswith("invalid store path"), reply)
        with open(os.path.join(data, "victim.txt")) as f:
            self.assertEqual(f.read(), "keep me")
        # 200,000 levels, about 400 KB: refused before it is parsed, and the process lives on.
        for cmd in ("plugin:event|emit", "plugin:store|set"):
            reply = self.session.execute_async(
                "const [cmd, depth, done] = arguments;"
                "const text = `{\"cmd\": \"${cmd}\", \"args\": {\"event\": \"x\", \"path\": \"a.json\", \"key\": \"k\","
                " \"payload\": ${'['.repeat(depth)}${']'.repeat(depth)}, \"value\": 1}}`;"
                "window.webkit.messageHandlers.brisel.postMessage(text).then(v => done({fulfilled: v}), e => done(JSON.parse(e.message)));",
                cmd, 200000)
            self.assertEqual(reply, {"err": "Malformed IPC request: JSON nested more than 128 levels deep"})
        self.assertEqual(self.session.invoke("set_language_preference", {"language": "en"}), ["ok", None])

    def test_every_command_survives_hostile_arguments(self):
        names = command_names()
        # Every name the table declares is read from its source, none passed over.
        self.assertEqual(len(names), declared_command_count())
        # Commands that open a file dialog wait for the user by design, and those that open a
        # terminal or the desktop's settings start other programs' windows; they are left out here.
        names = [n for n in names if n not in WAITS_FOR_THE_USER and n not in OPENS_OTHER_PROGRAMS]
        # The plugin commands the pages use; exit and restart would end the run, and the message
        # dialog waits for the user like the file dialogs.
        plugin_commands = ["plugin:app|version", "plugin:autostart|disable", "plugin:autostart|enable",
                           "plugin:autostart|is_enabled", "plugin:event|emit",
                           "plugin:event|listen", "plugin:event|unlisten", "plugin:notification|cancel",
                           "plugin:notification|get_pending", "plugin:notification|register_action_types",
                           "plugin:path|resolve_directory", "plugin:resources|close", "plugin:updater|check",
                           "plugin:updater|download", "plugin:updater|download_and_install", "plugin:updater|install"] + [
            "plugin:store|" + c for c in ("clear", "delete", "entries", "get", "get_store", "has", "keys", "length",
                                          "load", "reload", "reset", "save", "set", "values")]
        before = tree(self.outside)
        outside_file = os.path.join(self.outside, "abs", "x.json")
        result = self.session.execute_async(FUZZ_SCRIPT, names + plugin_commands, command_keys(),
                                            [outside_file, os.path.dirname(outside_file)])
        self.assertEqual(result["unanswered"], [], "every call is answered")
        self.assertGreater(result["answered"], 10 * len(names))
        self.assertEqual(tree(self.outside), before, "nothing is written outside the temporary home")
        self.assertEqual(self.session.invoke("tolmar_download_progress"), ["ok", {"downloading": False, "progress": 0}])

    def test_audio_from_the_data_folder_plays_and_seeks(self):
        data = os.path.join(self.home, "data", "brisel.recorder.app", "meetings", "m1")
        os.makedirs(data, exist_ok=True)
        path = os.path.join(data, "tone.wav")
        write_tone(path, seconds=4)
        result = self.session.execute_async(
            "const [path, done] = arguments;"
            "const url = window.__BRISEL_INTERNALS__.convertFileSrc(path);"
            "const a = document.createElement('audio'); a.muted = true; a.preload = 'auto'; a.src = url;"
            "document.body.appendChild(a);"
            "const fail = (why) => done({error: why + ' ' + (a.error ? a.error.code + ' ' + a.error.message : '')});"
            "a.addEventListener('error', () => fail('error'));"
            "setTimeout(() => fail('timed out at ' + a.readyState), 20000);"
            "a.addEventListener('loadedmetadata', () => {"
            "  const duration = a.duration;"
            "  a.addEventListener('seeked', () => {"
            "    a.play().then(() => setTimeout(() => done({duration, seekedTo: a.currentTime}), 300), e => fail(String(e)));"
            "  }, {once: true});"
            "  a.currentTime = 2.5;"
            "}, {once: true});",
            path)
        self.assertNotIn("error", result, result)
        self.assertAlmostEqual(result["duration"], 4.0, delta=0.05)
        self.assertGreaterEqual(result["seekedTo"], 2.5)
        self.assertLess(result["seekedTo"], 3.5)
        # A file outside the data folder, through either form of address, loads nothing.
        for url in ("asset://localhost/" + urllib.parse.quote("/etc/passwd", safe=""), None):
            outside = self.session.execute_async(
                "const [url, done] = arguments;"
                "const img = new Image();"
                "img.onload = () => done('loaded'); img.onerror = () => done('refused');"
                "img.src = url || window.__BRISEL_INTERNALS__.convertFileSrc('/etc/passwd');",
                url)
            self.assertEqual(outside, "refused")
        self.assertEqual(self.session.log_text().count("asset protocol not configured to allow the path: /etc/passwd"), 2)

    def test_zz_close_hides_and_second_launch_focuses(self):
        desktop = Desktop()
        window = desktop.find("Brisel")
        self.assertIsNotNone(window, "main window not found")
        self.assertTrue(desktop.is_mapped(window))
        [pid] = self.session.app_pids()

        desktop.request_close(window)
        until(lambda: not desktop.is_mapped(window), 10, "the window hidden")
        time.sleep(0.5)
        self.assertEqual(self.session.app_pids(), [pid], "the process stays after closing the window")
        self.assertIn("Main window hidden to tray on close request", self.session.log_text())

        second = subprocess.run([BINARY, "--from-test"], env=self.session.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        until(lambda: desktop.is_mapped(window), 10, "the window shown again")
        self.assertEqual(self.session.app_pids(), [pid], "one process after a second launch")
        self.assertIn('Second app instance requested with args: ["' + BINARY + '", "--from-test"]', self.session.log_text())


def command_keys():
    """Each registered command's argument keys, as the command kit declares them."""
    out = subprocess.run([os.environ["BRISEL_COMMAND_KEYS"]], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def tree(root):
    """Every folder and file under `root`, relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, folders, files in os.walk(root) for name in folders + files)


def command_names():
    source = os.path.join(os.path.dirname(__file__), "..", "app", "src", "ipc", "command_names.cpp")
    with open(source) as f:
        return re.findall(r'\{"([a-z_]+)", Mode::', f.read())


def declared_command_count():
    header = os.path.join(os.path.dirname(__file__), "..", "app", "src", "ipc", "command_names.h")
    with open(header) as f:
        return int(re.search(r"kCommandCount = (\d+);", f.read()).group(1))


def write_tone(path, seconds, rate=16000):
    frames = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(rate * seconds))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


WAITS_FOR_THE_USER = {"select_legacy_database_path", "select_recording_folder", "select_and_validate_audio_command"}
OPENS_OTHER_PROGRAMS = {"show_console", "toggle_console", "open_system_settings"}

# Calls every name with payloads a hostile page might send, under the command's own argument keys
# and a common set besides; every call must be answered.
FUZZ_SCRIPT = r"""
const [names, keysOf, outsidePaths, done] = arguments;
const api = window.__BRISEL_INTERNALS__;
const huge = 'x'.repeat(1 << 16);
const nul = 'a\u0000b';
let deep = 1; for (let i = 0; i < 100; i++) deep = [deep];
const common = ['meetingId', 'id', 'path', 'filePath', 'text', 'language', 'name', 'modelName', 'limit', 'offset',
                'query', 'url', 'enabled', 'port', 'key', 'value', 'event', 'payload', 'title', 'folder', 'tag', 'segments'];
const withAll = (name, v) => Object.fromEntries([...new Set([...(keysOf[name] || []), ...common])].map(k => [k, v]));
const values = [5, true, [], {a: {b: 1}}, -1, 1e308, huge, nul, '../../../etc/passwd', ...outsidePaths, deep];
const payloadsOf = (name) => [
  undefined, [], [1, 2], 'text', 42, null, true,
  ...values.map(v => withAll(name, v)),
  {unknownKey: 1, another: [nul]},
  new Uint8Array([0, 1, 2, 255]),
];
const unanswered = [];
let answered = 0;
const call = (name, args) => new Promise(resolve => {
  const timer = setTimeout(() => { unanswered.push(name); resolve(); }, 20000);
  api.invoke(name, args).then(() => 1, () => 1).then(() => { clearTimeout(timer); answered++; resolve(); });
});
(async () => {
  for (const name of names) await Promise.all(payloadsOf(name).map(p => call(name, p)));
  done({answered, unanswered});
})();
"""


class Building(unittest.TestCase):
    """Building the application, seen from outside."""

    def test_without_a_display_the_build_fails_with_101(self):
        home = temp_home("nodisplay")
        try:
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"))
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            proc = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 101, proc.stderr)
            self.assertIn("failed to build the application: cannot open the display", proc.stderr)
        finally:
            remove_home(home)


if __name__ == "__main__":
    unittest.main(verbosity=2)
