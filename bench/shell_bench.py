"""Desktop shell figures: invoke round trips through the real web view, and launch to page ready.

Run by `make bench` under a virtual display and a private session bus.
"""

import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import Session, brisel_pids, remove_home, temp_home  # noqa: E402

BINARY = os.environ["BRISEL_BIN"]
CALLS = 2000


def invoke_round_trips():
    home = temp_home("bench")
    session = Session(BINARY, home, "/tmp/brisel-bench-shell.log")
    try:
        session.wait_for("return document.readyState === 'complete'")
        results = {}
        for command in ("tolmar_download_progress", "set_language_preference"):
            args = {"language": "en"} if command == "set_language_preference" else {}
            elapsed_ms = session.execute_async(
                "const [cmd, args, n, done] = arguments;"
                "const api = window.__BRISEL_INTERNALS__;"
                "(async () => { const t0 = performance.now();"
                "  for (let i = 0; i < n; i++) await api.invoke(cmd, args);"
                "  done(performance.now() - t0); })();",
                command, args, CALLS)
            results[command] = CALLS / (elapsed_ms / 1000.0)
        return results
    finally:
        session.close()
        for pid in brisel_pids(BINARY):
            os.kill(pid, 15)
        remove_home(home)


def launch_to_ready(runs=5):
    times = []
    for _ in range(runs):
        home = temp_home("launch")
        env = dict(os.environ, NO_AT_BRIDGE="1", XDG_DATA_HOME=f"{home}/d", XDG_CACHE_HOME=f"{home}/c",
                   XDG_CONFIG_HOME=f"{home}/f")
        start = time.monotonic()
        proc = subprocess.Popen([BINARY], env=env, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if re.search(r"Page loaded: brisel://localhost/", line):
                times.append(time.monotonic() - start)
                break
        proc.terminate()
        proc.wait(timeout=20)
        remove_home(home)
    return times


def main():
    rates = invoke_round_trips()
    for command, rate in rates.items():
        print(f"invoke round trip ({command}): {rate:,.0f} calls/s")
    times = launch_to_ready()
    print(f"launch to page ready: median {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {len(times)} runs)")


if __name__ == "__main__":
    main()
