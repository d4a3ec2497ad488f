"""Load test of the local HTTP API with wrk, against the real server on 127.0.0.1.

Every route shares one limit of 120 requests a minute, so throughput is measured with the
limiter's window made large (its injected settings), then the real limit is shown refusing the
rest with 429, and the server's memory is sampled through a minute of 200 open connections.
Usage: local_api_bench.py [build folder] [seconds of the memory run]"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SOAK_SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
SERVER = os.path.join(BUILD, "bin", "local_api_bench_server")
UNLIMITED = 4_000_000_000


class Server:
    def __init__(self, max_requests, window_secs, meetings=200, lines=50):
        self.folder = tempfile.mkdtemp(prefix="brisel-api-bench-")
        self.proc = subprocess.Popen([SERVER, self.folder, str(meetings), str(lines), str(max_requests), str(window_secs)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.key = self.proc.stdout.readline().split()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)


def wrk(url, connections, seconds, key=None, threads=2):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    if key:
        cmd += ["-H", f"Authorization: Bearer {key}"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": p99, "requests": total, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "socket_errors": errors.group(1) if errors else "none"}


def main():
    print("local API on 127.0.0.1, 200 meetings of 50 lines; wrk with 2 threads")
    server = Server(UNLIMITED, 3600)
    try:
        for label, path, key in (("health", "/api/v1/health", None),
                                 ("meeting page (50 meetings)", "/api/v1/meetings", server.key),
                                 ("transcript page (50 lines)", "/api/v1/meetings/m-7/transcript", server.key)):
            r = wrk(server.url + path, 50, 10, key)
            print(f"  {label:28s} window large: {r['rps']:9.0f} req/s  p99 {r['p99']:>8s}  "
                  f"({r['requests']} requests, non-2xx {r['non2xx']}, socket errors {r['socket_errors']})")
    finally:
        server.stop()

    server = Server(120, 60)
    try:
        r = wrk(server.url + "/api/v1/health", 50, 5)
        print(f"  health, real limit (120/60 s): {r['requests']} requests, {r['requests'] - r['non2xx']} admitted, "
              f"{r['non2xx']} answered 429; {r['rps']:.0f} req/s, p99 {r['p99']}")
    finally:
        server.stop()

    server = Server(UNLIMITED, 3600)
    try:
        before = server.rss_kib()
        samples = []
        proc = subprocess.Popen(["wrk", "-t2", "-c200", f"-d{SOAK_SECONDS}s", "--timeout", "10s", "-H",
                                 f"Authorization: Bearer {server.key}", server.url + "/api/v1/meetings"],
                                stdout=subprocess.PIPE, text=True)
        step = max(1, SOAK_SECONDS // 6)
        for _ in range(6):
            time.sleep(step)
            samples.append((server.rss_kib(), server.threads()))
        out = proc.communicate()[0]
        total = re.search(r"(\d+) requests in", out).group(1)
        time.sleep(1)
        after = server.rss_kib()
        print(f"  memory, 200 connections for {SOAK_SECONDS} s on the meeting page ({total} requests): "
              f"RSS {before} KiB before, " + ", ".join(f"{rss} KiB/{t} threads" for rss, t in samples) +
              f" during, {after} KiB after")
        first, last = samples[0][0], samples[-1][0]
        growth = (last - first) / first if first else 0
        print(f"  RSS growth from the first to the last sample under load: {growth * 100:.1f}%")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
