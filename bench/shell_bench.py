"""Desktop shell figures beside a bare WebKitGTK window showing the same page:

- the invoke round trip through our bridge (a synchronous command, an asynchronous one that does
  nothing, and an asynchronous one that writes its log line) against a
  bare script-message round trip answered at once and one answered from the main loop (the limits
  for any bridge), and the asynchronous command against the bare round trip through a worker
  thread and back (the limit for any bridge that runs commands off the main thread);
- launch to page ready against the bare window loading the same page.

Every figure is repeated in interleaved rounds and printed as the median of the per-round ratios
with its quartiles and range.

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
# Each measurement runs for this long rather than for a number of calls, so that one is as long on a
# fast machine as on a slow one: on a fast one 2,000 calls took a tenth of a second and the
# scheduler's moments decided the figure.
SPELL_MS = int(os.environ.get("BRISEL_BENCH_SPELL_MS", "700"))
ROUNDS = int(os.environ.get("BRISEL_BENCH_ROUNDS", "15"))
LAUNCHES = int(os.environ.get("BRISEL_BENCH_LAUNCHES", "9"))
# The driver and program logs of this run: a folder of its own, so that runs side by side never
# write into one file, kept (and named) only when a measurement failed.
LOGS = temp_home("bench-shell-logs")

# The page's policy forbids eval, so each kind of call is spelled out here.
LOOP = ("const [kind, spell, done] = arguments;"
        "const f = kind === 'bare' ? () => window.webkit.messageHandlers.bare.postMessage('x')"
        "  : kind === 'idle' ? () => window.webkit.messageHandlers.bareidle.postMessage('x')"
        "  : kind === 'hops' ? () => window.webkit.messageHandlers.barehop.postMessage('x')"
        "  : kind === 'sync' ? () => window.__BRISEL_INTERNALS__.invoke('tolmar_download_progress', {})"
        "  : kind === 'noop' ? () => window.__BRISEL_INTERNALS__.invoke('ios_haptic', {kind: 'light'})"
        "  : () => window.__BRISEL_INTERNALS__.invoke('set_language_preference', {language: 'en'});"
        "(async () => { for (let i = 0; i < 200; i++) await f();"  # warm up
        "  const t0 = performance.now(); let calls = 0, now = t0;"
        "  while (now - t0 < spell) { await f(); calls++; now = performance.now(); }"
        "  done([calls, now - t0]); })();")


def spread(values, fmt="{:.2f}"):
    """Median with the quartiles and the extremes of repeated figures."""
    q = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else [values[0]] * 3
    f = fmt.format
    return f"median {f(q[1])} (quartiles {f(q[0])}-{f(q[2])}, range {f(min(values))}-{f(max(values))}, n={len(values)})"


def round_trip_rates(rounds=ROUNDS):
    """Both windows are open at once and each round measures bare, sync and async back to back, in
    a turning order, so a busy moment weighs on all three; each round gives its own ratios."""
    homes = [temp_home("bench-bare"), temp_home("bench")]
    sessions = []
    try:
        sessions.append(Session(BARE, homes[0], os.path.join(LOGS, "bare.log"), {"BARE_PAGE_DIR": PAGES}))
        sessions.append(Session(BINARY, homes[1], os.path.join(LOGS, "shell.log")))
        bare, ours = sessions
        for s in sessions:
            s.wait_for("return document.readyState === 'complete'")
        kinds = [("bare", bare), ("idle", bare), ("hops", bare), ("sync", ours), ("noop", ours), ("async", ours)]
        rates = {kind: [] for kind, _ in kinds}
        for r in range(rounds):
            turn = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
            for kind, session in turn:
                calls, elapsed_ms = session.execute_async(LOOP, kind, SPELL_MS)
                rates[kind].append(calls / (elapsed_ms / 1000.0))
        return rates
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
    rates = round_trip_rates()
    print(f"bare script-message round trip: {spread(rates['bare'], '{:,.0f}')} calls/s")
    idle_shares = [100.0 * h / b for h, b in zip(rates["idle"], rates["bare"])]
    print(f"bare round trip answered from the main loop: {spread(rates['idle'], '{:,.0f}')} calls/s;"
          f" % of bare in the same round: {spread(idle_shares, '{:.0f}')}")
    hop_shares = [100.0 * h / b for h, b in zip(rates["hops"], rates["bare"])]
    print(f"bare round trip through a GLib worker thread and back: {spread(rates['hops'], '{:,.0f}')} calls/s;"
          f" % of bare in the same round: {spread(hop_shares, '{:.0f}')}")
    for kind, label in (("sync", "sync (tolmar_download_progress)"), ("noop", "async, no work (ios_haptic)"),
                        ("async", "async, one log line (set_language_preference)")):
        shares = [100.0 * o / b for o, b in zip(rates[kind], rates["bare"])]
        of_idle = [100.0 * o / b for o, b in zip(rates[kind], rates["idle"])]
        print(f"invoke round trip, {label}: {spread(rates[kind], '{:,.0f}')} calls/s;"
              f" % of bare in the same round: {spread(shares, '{:.0f}')};"
              f" % of bare answered from the main loop: {spread(of_idle, '{:.0f}')}")
    # An asynchronous command makes the same two hops: its floor is the bare window's hop round trip.
    # The command that does nothing shows the bridge's own cost; the other adds its log line's writes.
    for kind in ("noop", "async"):
        of_hops = [100.0 * o / h for o, h in zip(rates[kind], rates["hops"])]
        print(f"invoke round trip, {kind}: % of the bare hop round trip in the same round: {spread(of_hops, '{:.0f}')}")


def launch_figures():
    ratios, bare_times, our_times = [], [], []
    for i in range(LAUNCHES):
        # The two launches of a pair go first in turns.
        pair = [(BARE, {"BARE_PAGE_DIR": PAGES}), (BINARY, {})]
        times = [launch_once(b, e) for b, e in (pair if i % 2 == 0 else pair[::-1])]
        bare, ours = times if i % 2 == 0 else times[::-1]
        if bare is None or ours is None:
            raise RuntimeError("a window ended before its page loaded")
        bare_times.append(bare * 1000)
        our_times.append(ours * 1000)
        ratios.append(ours / bare)
    print(f"launch to page ready, ms: brisel {spread(our_times, '{:.0f}')}; bare {spread(bare_times, '{:.0f}')}")
    print(f"launch to page ready, brisel / bare in the same pair: {spread(ratios)} (aim: at most 1.1x)")


def main():
    # Each figure is measured on its own: one that fails is reported and does not hide the other.
    failed = []
    for name, measure in (("bridge round trip", bridge_figures), ("launch", launch_figures)):
        try:
            measure()
        except Exception as e:  # noqa: BLE001 (any failure of a measurement is reported the same way)
            print(f"{name}: failed: {e}")
            failed.append(name)
    if failed:
        print(f"logs: {LOGS}")
    else:
        remove_home(LOGS)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
