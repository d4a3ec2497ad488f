"""Page figures:

- the page bundle's size as the program carries it: the brotli streams of the asset table, by kind
  of file, beside the size of the built pages before compression;
- launch to an interactive home page: from asking the driver for a session (which starts brisel)
  until the frame says ready and the Record button is enabled, on a data folder whose database
  exists and whose onboarding is complete. The driver's own start-up is measured alone and shown
  beside it.

Run by `make bench` under a virtual display and a private session bus.
"""

import os
import re
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import Session, free_port, remove_home, temp_home  # noqa: E402

BUILD = os.environ["BRISEL_BUILD"]
BINARY = os.path.join(BUILD, "bin", "brisel")
FIXTURE = os.path.join(BUILD, "bin", "e2e_fixture_recording")
INDEX = os.path.join(BUILD, "ui", "generated", "ui_assets_index.cpp")
PAGES = os.path.join(BUILD, "ui", "out")
RUNS = 7
# The driver and program logs of this run: a folder of its own, so that runs side by side never
# write into one file, kept (and named) only when the run failed.
LOGS = temp_home("bench-pages-logs")
INTERACTIVE = ("const ready = document.querySelector('[data-app=\"ready\"]');"
               "const record = document.querySelector('button[data-action=\"record\"]');"
               "return !!ready && !!record && !record.disabled;")


def kind(key):
    ext = os.path.splitext(key)[1]
    return {".js": "scripts", ".css": "styles", ".woff2": "fonts", ".html": "pages"}.get(ext, "other")


def bundle_sizes():
    with open(INDEX, encoding="utf-8") as f:
        records = re.findall(r'\{"([^"]+)", (\d+), (\d+)\},', f.read())
    compressed, raw = {}, {}
    for key, _, size in records:
        k = kind(key)
        compressed[k] = compressed.get(k, 0) + int(size)
        path = os.path.join(PAGES, key.lstrip("/"))
        raw[k] = raw.get(k, 0) + (os.path.getsize(path) if os.path.isfile(path) else 0)
    return compressed, raw


def driver_start_seconds():
    """WebKitWebDriver's own start, up to its first answer: part of every launch figure below."""
    port = free_port()
    start = time.monotonic()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=1).read()
                return time.monotonic() - start
            except OSError:
                time.sleep(0.005)
    finally:
        driver.terminate()
        driver.wait(timeout=20)


def launch_to_interactive():
    home = temp_home("bench-pages")
    data = os.path.join(home, "data", "brisel.recorder.app")
    os.makedirs(data)
    subprocess.run([FIXTURE, data, "--no-model"], check=True)
    start = time.monotonic()
    session = Session(BINARY, home, os.path.join(LOGS, "pages.log"))
    try:
        deadline = start + 60
        while time.monotonic() < deadline:
            if session.execute(INTERACTIVE):
                return time.monotonic() - start
            time.sleep(0.01)
        raise RuntimeError("the home page did not become interactive within 60 s")
    finally:
        session.close()
        remove_home(home)


def main():
    compressed, raw = bundle_sizes()
    total_c, total_r = sum(compressed.values()), sum(raw.values())
    print(f"page bundle: {total_c / 1024:,.1f} KiB brotli in the asset table ({total_r / 1024:,.1f} KiB built)")
    for k in sorted(compressed):
        print(f"  {k}: {compressed[k] / 1024:,.1f} KiB brotli ({raw[k] / 1024:,.1f} KiB built)")

    driver = statistics.median(driver_start_seconds() for _ in range(3))
    times = [launch_to_interactive() for _ in range(RUNS)]
    print(f"launch to interactive home page: median {statistics.median(times) * 1000:.0f} ms, "
          f"best {min(times) * 1000:.0f} ms over {RUNS} runs (includes the driver's start, median {driver * 1000:.0f} ms)")


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        print(f"logs: {LOGS}")
        raise
    remove_home(LOGS)
