"""A large library beside a small one, in the real web view, side by side in one run: 5,000
meetings of 300 lines against 200 of 300.

- scrolling the sidebar's list: the mean frame time while the list is scrolled 200 px a frame for
  240 frames (the large library's at most 2x the small one's);
- searching a common word ("budget", one line in eleven): the time from asking to the first batch
  of lines with the counts of all, and that answer's size (at most 0.5 s and 1 MB);
- memory after the search: the resident size of brisel and its web process (the large library's
  at most 1.5x the small one's).

Each figure is the median of the rounds; the checks are printed, and the exit status says
whether they held. Run by `make bench` (or by hand) under a virtual display and a private session
bus: xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- python3 bench/large_library_bench.py
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
sys.path.insert(0, os.path.dirname(__file__))
BUILD = os.environ.get("BRISEL_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
os.environ.setdefault("BRISEL_BIN", os.path.join(BUILD, "bin", "brisel"))
os.environ.setdefault("BRISEL_FIXTURE_RECORDING", os.path.join(BUILD, "bin", "e2e_fixture_recording"))
os.environ.setdefault("BRISEL_E2E_ARTIFACTS", os.path.join(BUILD, "bench-artifacts"))
import large_library  # noqa: E402
import recording_support as rs  # noqa: E402
from harness import descendants  # noqa: E402

LINES = 300
LIBRARIES = {"small": 200, "large": int(os.environ.get("BRISEL_BENCH_MEETINGS", "5000"))}
ROUNDS = int(os.environ.get("BRISEL_BENCH_ROUNDS", "3"))

# Scrolls the sidebar's list one step a frame and answers the mean frame time in ms, the first
# frames (which lay the list out) left out.
SCROLL = """
const done = arguments[arguments.length - 1];
const body = document.querySelector('[data-sidebar-body]');
body.scrollTop = 0;
const times = [];
let last = null, frames = 0;
const step = (now) => {
  if (last !== null) times.push(now - last);
  last = now;
  body.scrollTop = (body.scrollTop + 200) % Math.max(1, body.scrollHeight - body.clientHeight);
  if (++frames < 250) requestAnimationFrame(step);
  else { const kept = times.slice(10); done(kept.reduce((a, b) => a + b, 0) / kept.length); }
};
requestAnimationFrame(step);
"""

# Asks the sidebar's search for a common word and answers [seconds to the answer, its JSON size
# in bytes, its total, its lines].
SEARCH = """
const done = arguments[arguments.length - 1];
const started = performance.now();
window.__BRISEL_INTERNALS__.invoke('api_search_moments',
    {query: arguments[0], speaker: null, tag: null, from: null, to: null, withCounts: true}).then(
  (a) => done([(performance.now() - started) / 1000, JSON.stringify(a).length, a.total, a.moments.length]),
  (e) => done(['failed', String(e)]));
"""


def resident_mib(session):
    total = 0
    for app in session.app_pids():
        for pid in [app, *descendants(app)]:
            try:
                with open(f"/proc/{pid}/status") as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            except (OSError, StopIteration):
                continue
    return total / 1024


def library_home(kind, meetings):
    home = rs.prepared_home(f"bench-library-{kind}")
    large_library.fill(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite"), meetings, LINES)
    return home


def one_round(kind, home):
    session = rs.start_session(home, f"bench-library-{kind}.log")
    try:
        session._request("POST", f"/session/{session.id}/window/rect", {"width": 1240, "height": 812})
        rs.wait_for_hook(session, "ready", timeout=120)
        session.wait_for("return document.querySelectorAll('.session-row[data-session]').length > 0", timeout=120)
        frame_ms = session.execute_async(SCROLL)
        found = session.execute_async(SEARCH, large_library.COMMON_WORD)
        if found[0] == "failed":
            raise RuntimeError(f"the search failed: {found[1]}")
        time.sleep(1)
        return {"frame_ms": frame_ms, "search_s": found[0], "bytes": found[1], "total": found[2], "lines": found[3],
                "rss_mib": resident_mib(session)}
    finally:
        rs.end_brisel(session)


def main():
    homes = {kind: library_home(kind, n) for kind, n in LIBRARIES.items()}
    runs = {kind: [] for kind in LIBRARIES}
    try:
        for _ in range(ROUNDS):
            for kind in LIBRARIES:
                runs[kind].append(one_round(kind, homes[kind]))
    finally:
        for home in homes.values():
            rs.remove_home(home)
    med = {kind: {k: statistics.median(r[k] for r in rows) for k in rows[0]} for kind, rows in runs.items()}
    print(f"libraries of {LINES} lines a meeting, {ROUNDS} interleaved rounds, medians:")
    for kind, n in LIBRARIES.items():
        m = med[kind]
        print(f"  {kind:5} {n:5} meetings: scroll {m['frame_ms']:6.2f} ms a frame; search {m['search_s']:.3f} s, "
              f"{m['bytes'] / 1024:.0f} KiB, {m['lines']:.0f} lines of {m['total']:.0f}; {m['rss_mib']:.0f} MiB resident")
    small, large = med["small"], med["large"]
    checks = [
        ("scrolling the large list costs at most 2x a frame of the small one", large["frame_ms"] <= 2 * small["frame_ms"],
         f"{large['frame_ms'] / small['frame_ms']:.2f}x"),
        ("the common word's first batch arrives within 0.5 s", large["search_s"] <= 0.5, f"{large['search_s']:.3f} s"),
        ("the first batch is at most 1 MB", large["bytes"] <= 1_000_000, f"{large['bytes']:.0f} bytes"),
        ("the first batch carries the count of all", large["total"] > large["lines"], f"{large['total']:.0f} > {large['lines']:.0f}"),
        ("memory after the search at most 1.5x the small library's", large["rss_mib"] <= 1.5 * small["rss_mib"],
         f"{large['rss_mib'] / small['rss_mib']:.2f}x"),
    ]
    for what, held, figure in checks:
        print(f"  {'ok  ' if held else 'FAIL'} {what}: {figure}")
    print(json.dumps(med))
    sys.exit(0 if all(held for _, held, _ in checks) else 1)


if __name__ == "__main__":
    main()
