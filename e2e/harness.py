"""Drives the real brisel binary through WebKitWebDriver, over plain HTTP (W3C WebDriver)."""

import base64
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(condition, timeout=60, what="the condition", every=0.1, ignoring=()):
    """Asks `condition` every `every` seconds until it answers a true value, and returns that value.
    The limit only ends a run that has gone wrong: past it, the wait fails naming `what` (a text, or
    a function giving one, asked at the failure so that it can tell what was there instead).
    Exceptions of the types in `ignoring` count as a false answer."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except ignoring:
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(every)


class WebDriverError(Exception):
    pass


def end_process(proc, patience=60):
    """Ends a program a test started: SIGTERM, then SIGKILL if it is still running `patience`
    seconds later, so that a failing test never leaves it behind on the bus for the next to find.
    Answers its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=patience)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait()



# Every outside host the program reaches by itself at a launch points at a loopback port that
# refuses, in every runner, so that no test run reaches the internet; a test that serves one passes
# its own. Only the speaker-separation models' release host has a public default: the update feed
# and the usage events' ingestion are off in a build that names none, and stay off here.
OUTSIDE_HOSTS = {
    "BRISEL_DIARIZATION_RELEASE_HOST": "http://127.0.0.1:9",
}


def brisel_env(home, **extra):
    """The environment of a brisel that keeps its data, cache and settings in `home`."""
    env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    env.update(OUTSIDE_HOSTS)
    env.update(extra)
    return env


class Launch:
    """One brisel started without a driver (behind `prefix`, such as a limit), its standard error
    read as it comes."""

    def __init__(self, home, prefix=(), **extra_env):
        self.proc = subprocess.Popen([*prefix, os.environ["BRISEL_BIN"]], env=brisel_env(home, **extra_env), stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stderr), daemon=True)
        self.reader.start()

    def err(self):
        return "".join(list(self.lines))

    def end(self, patience=0):
        """Ends it (if it still runs `patience` seconds from now) and answers its exit status and
        standard error."""
        try:
            self.proc.wait(timeout=patience)
        except subprocess.TimeoutExpired:
            end_process(self.proc)
        self.reader.join(timeout=10)
        return self.proc.returncode, self.err()


def _children_by_parent():
    """Every process's children, keyed by parent id, as /proc shows them now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields after its last ")" are fixed.
        parent = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    return children


def descendants(pid):
    """The ids of every process below `pid` in the process tree."""
    children = _children_by_parent()
    found, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def _runs(pid, binary):
    try:
        return os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(binary)
    except OSError:
        return False


def _alive(pidfd):
    """Whether the process behind a pidfd still runs (the descriptor turns readable when it ends)."""
    return not select.select([pidfd], [], [], 0)[0]


class NotifyCalls:
    """The Notify calls on a session bus (`address`), heard with dbus-monitor from now on; the
    text goes to `path`."""

    def __init__(self, address, path):
        self.path = path
        self._out = open(path, "w")
        self.process = subprocess.Popen(["dbus-monitor", "--address", address, "interface='org.freedesktop.Notifications',member='Notify'"],
                                        stdout=self._out, stderr=subprocess.DEVNULL)

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def count(self, words):
        """How many calls carried `words` (as one of their strings)."""
        return self.text().count(f'string "{words}"')

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self._out.close()


class PrivateBus:
    """A session bus of the session's own, with GNOME Keyring's secret service on it and its login
    keyring created and unlocked in the session's home. The program's keys land in that home, and
    no call can have the desktop ask to create or unlock a keyring: a prompt that nobody answers
    would hold the call for good. The bus and the keyring work in a runtime folder under the home;
    the program keeps the runtime folder it was given (the test's sound server lives there).
    Without `secret_service` the bus has no secret service at all, and without
    `notification_service` no notification service, as on a desktop that runs none."""

    def __init__(self, home, env, secret_service=True, notification_service=True):
        run = os.path.join(home, "bus")
        os.makedirs(run, exist_ok=True)
        os.chmod(run, 0o700)
        self.env = dict(env, XDG_RUNTIME_DIR=run)
        self.keyring_pid = None
        config = (["--session"] if secret_service and notification_service
                  else [f"--config-file={self._config_without(run, secret_service, notification_service)}"])
        self.daemon = subprocess.Popen(["dbus-daemon", *config, "--nofork", "--print-address=1"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.address = self.daemon.stdout.readline().decode().strip()
            if not self.address:
                raise WebDriverError("dbus-daemon did not start")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
            if not secret_service:
                return
            # The daemon that unlocks the collection (a password is needed, as without one there
            # would be no collection to store in) takes the service's name on the bus only when
            # the service is first asked for; it is asked for here, and the daemon's id kept.
            subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"pw\n", env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
            self._bus_call("--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer.Ping")
            answer = self._bus_call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets")
            self.keyring_pid = int(answer.split()[-1])
        except BaseException:
            self.close()
            raise

    # The services a session bus starts on demand, but for the secret service and the keyring
    # behind it: asked for, those would start GNOME Keyring after all.
    _SECRET_SERVICES = ("org.freedesktop.secrets.service", "org.freedesktop.impl.portal.Secret.service",
                        "org.gnome.keyring.service", "org.gnome.keyring.PrivatePrompter.service",
                        "org.gnome.keyring.SystemPrompter.service")

    @staticmethod
    def _starts_notifications(path):
        with open(path, errors="replace") as f:
            return any(line.strip() == "Name=org.freedesktop.Notifications" for line in f)

    @classmethod
    def _config_without(cls, run, secret_service, notification_service):
        services = os.path.join(run, "services")
        shutil.rmtree(services, ignore_errors=True)
        os.makedirs(services)
        shipped = "/usr/share/dbus-1/services"
        for name in os.listdir(shipped) if os.path.isdir(shipped) else []:
            if not secret_service and name in cls._SECRET_SERVICES:
                continue
            if not notification_service and cls._starts_notifications(os.path.join(shipped, name)):
                continue
            os.symlink(os.path.join(shipped, name), os.path.join(services, name))
        path = os.path.join(run, "session-without-secrets.conf")
        with open(path, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={run}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        return path

    def _bus_call(self, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply=literal", *args],
                              env=self.env, capture_output=True, text=True, timeout=30, check=True).stdout

    def close(self):
        if self.keyring_pid is not None:
            try:
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.keyring_pid = None
        if self.daemon.poll() is None:
            self.daemon.terminate()
        self.daemon.wait(timeout=20)
        self.daemon.stdout.close()


class Session:
    """One WebDriver session: launches brisel through the driver and talks to its web view.

    It ends only what it started: the driver (in a process group of its own) and the program the
    driver launched, found below the driver in the process tree and signalled through pidfds, so a
    brisel that the user runs from the same build is never touched."""

    def __init__(self, binary, home, log_path, extra_env=None, cwd=None, secret_service=True, notification_service=True):
        self.binary = binary
        self.port = free_port()
        env = dict(os.environ)
        env.update({
            "BRISEL_ALLOW_AUTOMATION": "1",
            "NO_AT_BRIDGE": "1",
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
        })
        env.update(OUTSIDE_HOSTS)
        env.update(extra_env or {})
        self.bus = PrivateBus(home, env, secret_service, notification_service)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env = env
        self.log = open(log_path, "wb")
        self.log_path = log_path
        # The program starts in the driver's working folder (`cwd`, else this one).
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
                                       stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.id = None
        self._apps = {}
        try:
            self._wait_for_driver()
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
            self.id = self._request("POST", "/session", caps)["sessionId"]
            # Held from the start: once the driver has gone, the program is no longer below it.
            self._track_apps()
            # Long page-side scripts (the command fuzz) need more than the default 30 s.
            self._request("POST", f"/session/{self.id}/timeouts", {"script": 600000})
        except BaseException:
            # A session that could not be made leaves neither its driver nor a program behind.
            self.close()
            raise

    def _wait_for_driver(self):
        def status():
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=1) as r:
                r.read()
            return True
        until(status, 20, f"WebKitWebDriver to answer on port {self.port}", ignoring=(OSError,))

    def _request(self, method, path, body=None, timeout=660):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def get(self, path):
        return self._request("GET", f"/session/{self.id}{path}")

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._request("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge; returns ("ok", value) or ("err", value)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__BRISEL_INTERNALS__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['err', e]));",
            command, args if args is not None else {})

    def _element(self, using, value, timeout=20):
        """The first element `value` finds, waited for: a page draws what it loads a moment after
        its heading, later still on a loaded machine, as a user waits for the button to show."""
        def found():
            try:
                return next(iter(self._request("POST", f"/session/{self.id}/element", {"using": using, "value": value}).values()))
            except WebDriverError as e:
                if "no such element" not in str(e):
                    raise
                return None
        return until(found, timeout, f"an element {value} on the page")

    def click(self, selector):
        """Clicks the first element `selector` finds, as a user's pointer would (WebDriver's own
        click: the element must be shown and enabled)."""
        element = self._element("css selector", selector)
        self._request("POST", f"/session/{self.id}/element/{element}/click", {})

    def click_button(self, label):
        """Clicks the first shown button whose text is `label`, as `click` does."""
        self.click_xpath(f"//button[normalize-space()='{label}']")

    def click_xpath(self, xpath):
        """Clicks the first element the XPath expression finds, as `click` does."""
        element = self._element("xpath", xpath)
        self._request("POST", f"/session/{self.id}/element/{element}/click", {})

    def navigate(self, url):
        """Loads `url` in the web view, as typing it in would."""
        self._request("POST", f"/session/{self.id}/url", {"url": url})

    def type_text(self, selector, text):
        """Types `text` into the first element `selector` finds, key by key as a user would
        ("\ue007" is Enter)."""
        element = self._element("css selector", selector)
        self._request("POST", f"/session/{self.id}/element/{element}/value", {"text": text})

    def press_key(self, key):
        """Presses and lets go of one key on whatever has the focus, as the keyboard would
        ("\ue004" is Tab)."""
        self._request("POST", f"/session/{self.id}/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def wait_for(self, script, timeout=20, args=()):
        """Runs `script` in the page until it answers a true value; past `timeout` the failure names
        the script and tells what the page said and called meanwhile."""
        self._watch_page()
        until(lambda: self.execute(script, *args), timeout, lambda: f"the page script {script}\n{self._page_report()}")

    # What the page said and which commands it called, kept in the page from the first wait on, so
    # that a wait that times out can tell what the page was doing (the console goes nowhere else).
    _WATCH = """
if (window.__e2eWatch) return;
const w = window.__e2eWatch = {lines: [], calls: []};
const at = () => ((performance.now() / 1000).toFixed(2) + 's');
for (const level of ['error', 'warn', 'info']) {
  const original = console[level].bind(console);
  console[level] = (...a) => {
    try { w.lines.push(at() + ' ' + level + ' ' + a.map(x => x instanceof Error ? x.stack || String(x) : typeof x === 'string' ? x : JSON.stringify(x)).join(' ').slice(0, 500)); } catch (e) {}
    if (w.lines.length > 200) w.lines.shift();
    return original(...a);
  };
}
const internals = window.__BRISEL_INTERNALS__;
if (internals) {
  const invoke = internals.invoke.bind(internals);
  internals.invoke = (cmd, args) => {
    const call = {cmd, at: at(), state: 'pending'};
    w.calls.push(call);
    if (w.calls.length > 200) w.calls.shift();
    const p = invoke(cmd, args);
    Promise.resolve(p).then(() => { call.state = 'ok'; }, () => { call.state = 'err'; });
    return p;
  };
}
"""

    def _watch_page(self):
        try:
            self.execute(self._WATCH)
        except WebDriverError:
            pass

    def _page_report(self):
        try:
            w = self.execute("return window.__e2eWatch || null;")
        except WebDriverError as e:
            return f"(the page could not be asked what it did: {e})"
        if not w:
            return "(the page kept no record)"
        calls = " ".join(f"{c['cmd']}@{c['at']}:{c['state']}" for c in w["calls"][-60:])
        now = self.execute("return (performance.now() / 1000).toFixed(2) + 's';")
        return f"page time {now}; console:\n  " + "\n  ".join(w["lines"][-40:]) + f"\ncommands: {calls}"

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.get("/screenshot")))

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _track_apps(self):
        for pid in descendants(self.driver.pid):
            if pid in self._apps:
                continue
            try:
                fd = os.pidfd_open(pid)
            except ProcessLookupError:
                continue
            # Checked once the descriptor is held, so it names the process that was checked.
            if _runs(pid, self.binary):
                self._apps[pid] = fd
            else:
                os.close(fd)

    def app_pids(self):
        """The ids of the program this session launched that still run."""
        self._track_apps()
        return sorted(pid for pid, fd in self._apps.items() if _alive(fd))

    def signal_app(self, sig=signal.SIGTERM):
        """Sends `sig` to the program this session launched (and to nothing else)."""
        self._track_apps()
        for fd in self._apps.values():
            if _alive(fd):
                try:
                    signal.pidfd_send_signal(fd, sig)
                except ProcessLookupError:
                    pass

    def wait_app_gone(self, timeout=20):
        """Waits until the program this session launched has ended; True when it has."""
        deadline = time.monotonic() + timeout
        for fd in self._apps.values():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                return False
        return True

    def close(self):
        """Ends the session, the program it launched (which stays in the tray when its window
        closes) and the driver."""
        self._track_apps()
        if self.id is not None:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=20)
            except Exception:
                pass
        self.signal_app(signal.SIGTERM)
        if not self.wait_app_gone(20):
            self.signal_app(signal.SIGKILL)
            self.wait_app_gone(20)
        for fd in self._apps.values():
            os.close(fd)
        self._apps = {}
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.driver.wait(timeout=20)
        self.bus.close()
        self.log.close()


def store_settings(home, settings):
    """Writes settings rows into the data folder's database of `home` while brisel is not running."""
    path = os.path.join(home, "data", "brisel.recorder.app", "meeting_minutes.sqlite")
    with sqlite3.connect(path) as db:
        for key, value in settings.items():
            db.execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))


def temp_home(name):
    home = tempfile.mkdtemp(prefix=f"brisel-{name}-")
    return home


def remove_home(home):
    shutil.rmtree(home, ignore_errors=True)


class AppTestCase(unittest.TestCase):
    """One brisel run shared by a test class: started in a fresh home, ended with the session
    (the program it launched and the driver). Subclasses name the run and the script that says the
    page is ready."""

    NAME = ""
    READY = "return document.readyState === 'complete'"

    @classmethod
    def setUpClass(cls):
        artifacts = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")
        os.makedirs(artifacts, exist_ok=True)
        cls.home = temp_home(cls.NAME)
        # A folder outside the home that nothing may write to: brisel works four levels down in it,
        # so that a relative path climbing out ("../../../x") still lands inside it, where a test
        # can see it.
        cls.outside = tempfile.mkdtemp(prefix=f"brisel-{cls.NAME}-outside-")
        cls.workdir = os.path.join(cls.outside, "a", "b", "c", "work")
        os.makedirs(cls.workdir)
        cls.session = Session(os.environ["BRISEL_BIN"], cls.home, os.path.join(artifacts, f"{cls.NAME}.log"), cwd=cls.workdir)
        cls.session.wait_for(cls.READY)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        remove_home(cls.home)
        remove_home(cls.outside)
