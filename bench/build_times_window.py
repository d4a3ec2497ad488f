"""Runs a command (`make run`) and returns once the main window (titled "Brisel") is on the screen, then
ends the command and everything it started. Exit status 0 when the window came, 1 otherwise."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from x11 import Desktop  # noqa: E402

TITLE = "Brisel"
LIMIT = 4 * 3600


def main(command):
    child = subprocess.Popen(command, start_new_session=True)
    desktop = None
    deadline = time.time() + LIMIT
    try:
        while time.time() < deadline and child.poll() is None:
            if desktop is None:
                try:
                    desktop = Desktop()
                except Exception:
                    time.sleep(1)
                    continue
            if desktop.find(TITLE):
                return 0
            time.sleep(0.2)
        return 1
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
