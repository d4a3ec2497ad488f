"""The recording screen's cost: CPU of the web process over a minute of the recording screen at
1240x812, beside the same window idle on the home page, in interleaved rounds (median and spread,
in percent of one core, and the ratio of the two).

Run by `make bench` under the private sound server, a virtual display and a private session bus.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
BUILD = os.environ["BRISEL_BUILD"]
os.environ.setdefault("BRISEL_BIN", os.path.join(BUILD, "bin", "brisel"))
os.environ.setdefault("BRISEL_FIXTURE_RECORDING", os.path.join(BUILD, "bin", "e2e_fixture_recording"))
os.environ.setdefault("BRISEL_E2E_ARTIFACTS", os.path.join(BUILD, "bench-artifacts"))
import recording_support as rs  # noqa: E402
from harness import descendants  # noqa: E402

ROUNDS = int(os.environ.get("BRISEL_BENCH_ROUNDS", "3"))
WINDOW_SECONDS = float(os.environ.get("BRISEL_BENCH_SECONDS", "60"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def web_process(session):
    for app in session.app_pids():
        for pid in descendants(app):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip().startswith("WebKitWebProces"):
                        return pid
            except OSError:
                continue
    raise RuntimeError("no web process below brisel")


def core_share(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def one_round(kind):
    home = rs.prepared_home(f"bench-screen-{kind}")
    session = rs.start_session(home, f"bench-screen-{kind}.log")
    try:
        session._request("POST", f"/session/{session.id}/window/rect", {"width": 1240, "height": 812})
        rs.wait_for_hook(session, "ready")
        record = rs.wait_for_hook(session, "record", enabled=True)
        if kind == "recording":
            session.click(record)
            rs.confirm_consent(session)
            rs.wait_for_hook(session, "recording_screen", timeout=60)
        time.sleep(2)  # let the first paint and the start-up work settle
        return core_share(web_process(session), WINDOW_SECONDS)
    finally:
        rs.end_brisel(session)
        rs.remove_home(home)


def spread(values):
    return f"median {statistics.median(values):6.2f}%  (min {min(values):.2f}, max {max(values):.2f})"


def main():
    if os.environ.get("BRISEL_PULSE_TEST_SERVER") != "1":
        sys.exit("run under scripts/with-pulse-server")
    shares = {"home": [], "recording": []}
    for _ in range(ROUNDS):
        for kind in ("home", "recording"):
            shares[kind].append(one_round(kind))
    print(f"web process CPU over {WINDOW_SECONDS:.0f} s at 1240x812, {ROUNDS} interleaved rounds, % of one core:")
    print(f"  idle home page   {spread(shares['home'])}")
    print(f"  recording screen {spread(shares['recording'])}")
    ratios = [r / max(h, 0.01) for h, r in zip(shares["home"], shares["recording"])]
    print(f"  recording / home: median {statistics.median(ratios):.1f}x (min {min(ratios):.1f}, max {max(ratios):.1f})")


if __name__ == "__main__":
    main()
