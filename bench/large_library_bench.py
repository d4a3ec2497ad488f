"""A large library beside a small one, in the real web view, side by side in one run: 5,000
meetings of 300 lines against 200 of 300, with one bare SQLite scan of the large library's own
file for the word measured in each round as the yardstick of the search figures.

- scrolling the sidebar's list: the mean frame time while the list is scrolled 200 px a frame for
  240 frames (the large library's at most 2x the small one's);
- the sidebar's search of a common word ("budget", one line in eleven), typed into its field: the
  time from its ask (250 ms after the key) until its first lines are on screen (at most 0.25x the
  bare scan) and until the header gives the count of all (at most 1.5x), and the first batch's
  size (at most 1 MB);
- a word found only in the oldest meeting ("kickoff"): its line on screen within 1.5x the bare
  scan;
- "budget" and four other words typed at 400 ms a key: the time from the last key until its lines
  are on screen, each round's median over the words, the large library's at most 1.5x the small
  one's (each key's search stops the one before);
- memory after the searches: the resident size of brisel and its web process (the large
  library's at most 1.5x the small one's).

Each figure is the median of the rounds, with the rounds' spread (least to most) beside it; the
checks are printed, and the exit status says whether they held. Run by `make bench` (or by hand)
under a virtual display and a private session bus:
xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- python3 bench/large_library_bench.py
"""

import json
import os
import sqlite3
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
QUIET_MS = 250  # the search asks this long after the last key
KEY_MS = 400
# The words typed key by key in each round: the common word first, then words of as many lines.
TYPED_WORDS = (large_library.COMMON_WORD, "client", "review", "timeline", "numbers")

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

# Types the texts of arguments[0] into the open search field one after another, arguments[1] ms
# apart (as keys would change it), and answers, in ms from the ask of the last (250 ms after it
# was typed), when its first lines were on screen and when its header no longer said it was
# counting, with that header; or ['failed', why].
TYPE_AND_WATCH = """
const done = arguments[arguments.length - 1];
const [texts, apart, quiet] = arguments;
const field = document.getElementById('sidebar-search');
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const type = (text) => { setValue.call(field, text); field.dispatchEvent(new Event('input', {bubbles: true})); };
const last = texts[texts.length - 1];
let asked = null, rows = null;
const look = () => {
  if (asked === null) return;
  const answer = document.querySelector(`.search-results[data-query="${CSS.escape(last)}"]`);
  if (!answer || !answer.querySelector('a[data-result] .search-text')) return;
  const now = performance.now();
  if (rows === null) rows = now - asked;
  const header = answer.querySelector('[role=status]')?.textContent || '';
  if (!/counting/.test(header)) { watcher.disconnect(); clearTimeout(limit); done([rows, now - asked, header]); }
};
const watcher = new MutationObserver(look);
watcher.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
const limit = setTimeout(() => { watcher.disconnect(); done(['failed', 'no answer in 120 s']); }, 120000);
texts.forEach((text, i) => setTimeout(() => {
  type(text);
  if (i === texts.length - 1) { asked = performance.now() + quiet; setTimeout(look, quiet); }
}, i * apart));
"""

# The size of the first batch as the sidebar asks it.
FIRST_BATCH_BYTES = """
const done = arguments[arguments.length - 1];
window.__BRISEL_INTERNALS__.invoke('api_search_moments', {query: arguments[0], speaker: null, tag: null, from: null, to: null})
  .then((a) => done(JSON.stringify(a).length), (e) => done(-1));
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


def database(home):
    return os.path.join(rs.data_folder(home), "meeting_minutes.sqlite")


def library_home(kind, meetings):
    home = rs.prepared_home(f"bench-library-{kind}")
    large_library.fill(database(home), meetings, LINES)
    return home


def bare_scan_ms(home, word):
    """One scan of every line for the word, as the search's pattern, straight through SQLite."""
    with sqlite3.connect(f"file:{database(home)}?mode=ro", uri=True) as db:
        started = time.perf_counter()
        db.execute("SELECT count(*) FROM transcripts WHERE transcript LIKE ? ESCAPE '\\'", (f"%{word}%",)).fetchone()
        return (time.perf_counter() - started) * 1000


def search(session, texts, apart=0):
    """Clears the field, waits for its prompt, then types; answers TYPE_AND_WATCH's figures."""
    session.execute("const f = document.getElementById('sidebar-search');"
                    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, '');"
                    "f.dispatchEvent(new Event('input', {bubbles: true})); return true")
    session.wait_for("return !document.querySelector('.search-results')", timeout=30)
    found = session.execute_async(TYPE_AND_WATCH, texts, apart, QUIET_MS)
    if found[0] == "failed":
        raise RuntimeError(f"the search of {texts[-1]!r} failed: {found[1]}")
    return found


def one_round(kind, home):
    session = rs.start_session(home, f"bench-library-{kind}.log")
    try:
        session._request("POST", f"/session/{session.id}/window/rect", {"width": 1240, "height": 812})
        rs.wait_for_hook(session, "ready", timeout=120)
        session.wait_for("return document.querySelectorAll('.session-row[data-session]').length > 0", timeout=120)
        figures = {"frame_ms": session.execute_async(SCROLL)}
        session.click("button[aria-label='Search']")
        session.wait_for("return !!document.getElementById('sidebar-search')", timeout=30)
        word = large_library.COMMON_WORD
        # One typed word is one sample, which one stall of a loaded machine decides: each round
        # types several words (each new to the page's caches) and keeps their median.
        typed = [search(session, [w[:n] for n in range(1, len(w) + 1)], KEY_MS)[0] for w in TYPED_WORDS]
        figures["typed_ms"] = statistics.median(typed)
        figures["typed_each_ms"] = typed
        if kind == "large":
            figures["bare_ms"] = bare_scan_ms(home, word)
            rows_ms, counted_ms, header = search(session, [word])
            figures.update(rows_ms=rows_ms, counted_ms=counted_ms, header=header)
            figures["oldest_ms"] = search(session, [large_library.OLDEST_WORD])[0]
            figures["bytes"] = session.execute_async(FIRST_BATCH_BYTES, word)
            figures["bare_after_ms"] = bare_scan_ms(home, word)
        time.sleep(1)
        figures["rss_mib"] = resident_mib(session)
        return figures
    finally:
        rs.end_brisel(session)


def spread(rows, key):
    values = [r[key] for r in rows]
    return statistics.median(values), min(values), max(values)


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    loads = [load_average()]
    homes = {kind: library_home(kind, n) for kind, n in LIBRARIES.items()}
    runs = {kind: [] for kind in LIBRARIES}
    try:
        for _ in range(ROUNDS):
            for kind in LIBRARIES:
                runs[kind].append(one_round(kind, homes[kind]))
    finally:
        for home in homes.values():
            rs.remove_home(home)
    loads.append(load_average())
    large_rows = runs["large"]
    # Each round's search figures over that round's bare scans (the mean of the one before and the one after).
    for r in large_rows:
        bare = (r["bare_ms"] + r["bare_after_ms"]) / 2
        r.update(rows_x=r["rows_ms"] / bare, counted_x=r["counted_ms"] / bare, oldest_x=r["oldest_ms"] / bare)
    small_rows = runs["small"]
    typed = [l["typed_ms"] / s["typed_ms"] for l, s in zip(large_rows, small_rows)]
    frames = [l["frame_ms"] / s["frame_ms"] for l, s in zip(large_rows, small_rows)]
    memory = [l["rss_mib"] / s["rss_mib"] for l, s in zip(large_rows, small_rows)]
    print(f"libraries of {LINES} lines a meeting ({LIBRARIES['small']} and {LIBRARIES['large']} meetings), {ROUNDS} interleaved rounds; "
          "medians, the rounds' least and most in brackets:")
    print(f"  load average (1, 5, 15 min) at the start {loads[0]}, at the end {loads[1]}, on {os.cpu_count()} cores")
    fig = lambda values: f"{statistics.median(values):.2f}x ({min(values):.2f}-{max(values):.2f})"  # noqa: E731
    for key, label in (("bare_ms", "bare scan of the large file"), ("rows_ms", "common word, first lines on screen"),
                       ("counted_ms", "common word, count on screen"), ("oldest_ms", "oldest meeting's word on screen")):
        m, lo, hi = spread(large_rows, key)
        print(f"  {label:38} {m:8.0f} ms ({lo:.0f}-{hi:.0f})")
    for kind in LIBRARIES:
        m, lo, hi = spread(runs[kind], "typed_ms")
        print(f"  typed at {KEY_MS} ms a key, {kind:5} library {m:8.0f} ms after the last key's ask ({lo:.0f}-{hi:.0f})")
    print(f"  the count's header: {large_rows[-1]['header']}")
    checks = [
        ("the common word's first lines within 0.25x the bare scan", [r["rows_x"] for r in large_rows], 0.25),
        ("the common word's count within 1.5x the bare scan", [r["counted_x"] for r in large_rows], 1.5),
        ("the oldest meeting's word within 1.5x the bare scan", [r["oldest_x"] for r in large_rows], 1.5),
        ("typed at 400 ms a key, within 1.5x the small library's", typed, 1.5),
        ("scrolling the large list within 2x a frame of the small one", frames, 2.0),
        ("memory after the searches within 1.5x the small library's", memory, 1.5),
    ]
    held_all = True
    for what, values, most in checks:
        held = statistics.median(values) <= most
        held_all = held_all and held
        print(f"  {'ok  ' if held else 'FAIL'} {what}: {fig(values)}")
    size = statistics.median(r["bytes"] for r in large_rows)
    held = 0 < size <= 1_000_000
    held_all = held_all and held
    print(f"  {'ok  ' if held else 'FAIL'} the first batch is at most 1 MB: {size:.0f} bytes")
    print(json.dumps(runs))
    sys.exit(0 if held_all else 1)


if __name__ == "__main__":
    main()
