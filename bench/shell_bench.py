"""Desktop shell figures beside a bare WebKitGTK window showing the same page:

- the invoke round trip through our bridge (a synchronous and an asynchronous command) against a
  bare script-message round trip answered at once (the limit for any bridge);
- launch to page ready against the bare window loading the same page.

Run by `make bench` under a virtual display and a private session bus.
"""

import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import Session, remove_home, temp_home  # noqa: E402

BINARY = os.environ["BRISEL_BIN"]
BARE = os.environ["BARE_BIN"]
PAGES = os.environ["BARE_PAGE_DIR"]
CALLS = 3000
ROUNDS = 3

# The page's policy forbids eval, so each kind of call is spelled out here.
LOOP = ("const [kind, n, done] = arguments;"
        "const f = kind === 'bare' ? () => window.webkit.messageHandlers.bare.postMessage('x')"
        "  : kind === 'sync' ? () => window.__BRISEL_INTERNALS__.invoke('tolmar_download_progress', {})"
        "  : () => window.__BRISEL_INTERNALS__.invoke('set_language_preference', {language: 'en'});"
        "(async () => { for (let i = 0; i < 200; i++) await f();"  # warm up
        "  const t0 = performance.now();"
        "  for (let i = 0; i < n; i++) await f();"
        "  done(performance.now() - t0); })();")


def best_rates(rounds=ROUNDS):
    """Both windows are open at once and their rounds alternate, so a busy machine weighs on both."""
    homes = [temp_home("bench-bare"), temp_home("bench")]
    sessions = []
    try:
        sessions.append(Session(BARE, homes[0], "/tmp/brisel-bench-bare.log", {"BARE_PAGE_DIR": PAGES}))
        sessions.append(Session(BINARY, homes[1], "/tmp/brisel-bench-shell.log"))
        bare, ours = sessions
        for s in sessions:
            s.wait_for("return document.readyState === 'complete'")
        best = {"bare": 0.0, "sync": 0.0, "async": 0.0}
        for _ in range(rounds):
            for kind, session in (("bare", bare), ("sync", ours), ("async", ours)):
                elapsed_ms = session.execute_async(LOOP, kind, CALLS)
                best[kind] = max(best[kind], CALLS / (elapsed_ms / 1000.0))
        return best
    finally:
        # Each session ends the program it launched, and nothing else.
        for s in sessions:
            s.close()
        for h in homes:
            remove_home(h)


def launch_once(binary, env_extra):
    home = temp_home("launch")
    env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=f"{home}/d", XDG_CACHE_HOME=f"{home}/c",
               XDG_CONFIG_HOME=f"{home}/f", **env_extra)
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, text=True)
    elapsed = None
    for line in proc.stderr:
        if re.search(r"Page loaded: \w+://localhost/", line):
            elapsed = time.monotonic() - start
            break
    proc.terminate()
    proc.wait(timeout=20)
    remove_home(home)
    return elapsed


def bridge_figures():
    rates = best_rates()
    bare = rates["bare"]
    print(f"bare script-message round trip: {bare:,.0f} calls/s")
    for kind, label in (("sync", "sync (tolmar_download_progress)"), ("async", "async (set_language_preference)")):
        print(f"invoke round trip, {label}: {rates[kind]:,.0f} calls/s = {rates[kind] / bare:.0%} of bare (aim: 80%)")


def launch_figures():
    bare_times, our_times = [], []
    for _ in range(7):
        bare_times.append(launch_once(BARE, {"BARE_PAGE_DIR": PAGES}))
        our_times.append(launch_once(BINARY, {}))
    if None in bare_times + our_times:
        raise RuntimeError("a window ended before its page loaded")
    b, o = statistics.median(bare_times), statistics.median(our_times)
    print(f"launch to page ready: brisel median {o * 1000:.0f} ms, bare median {b * 1000:.0f} ms = {o / b:.2f}x (aim: 1.2x)")


def main():
    # Each figure is measured on its own: one that fails is reported and does not hide the other.
    failed = []
    for name, measure in (("bridge round trip", bridge_figures), ("launch", launch_figures)):
        try:
            measure()
        except Exception as e:  # noqa: BLE001 (any failure of a measurement is reported the same way)
            print(f"{name}: failed: {e}")
            failed.append(name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
