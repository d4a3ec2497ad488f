"""How long the on-device generator `vendrel` takes to read one long request line, beside `head -n 1`
reading the same bytes from a pipe (then saying so), for lines of 15, 30 and 60 MB.

The line is a ping padded with one long string member, written in pieces of 64 KiB as the
application's pipe delivers them; the time runs from the first byte written to the answer read.
Reading must cost time in proportion to the line: the 60 MB line should take about four times the
15 MB one (a search for the line end over everything read so far made it sixteen).
Usage: vendrel_lines_bench.py [build folder] [rounds]"""

import os
import statistics
import subprocess
import sys
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
VENDREL = os.path.join(BUILD, "bin", "vendrel")
PIECE = 64 * 1024
SIZES_MB = (15, 30, 60)


def line_of(megabytes):
    head = b'{"type":"ping","pad":"'
    tail = b'"}\n'
    return head + b"p" * (megabytes * 1000 * 1000 - len(head) - len(tail)) + tail


def timed(command, line, expect):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    started = time.perf_counter()
    for at in range(0, len(line), PIECE):
        process.stdin.write(line[at:at + PIECE])
    process.stdin.flush()
    answer = process.stdout.readline()
    took = time.perf_counter() - started
    process.stdin.close()
    process.wait(timeout=60)
    if not answer.startswith(expect):
        raise RuntimeError(f"{command[0]} answered {answer[:80]!r}")
    return took


def main():
    medians = {}
    print(f"one request line, written in {PIECE // 1024} KiB pieces, {ROUNDS} rounds (median seconds)")
    for size in SIZES_MB:
        line = line_of(size)
        ours, peer = [], []
        for i in range(ROUNDS):
            runs = [lambda: ours.append(timed([VENDREL], line, b'{"type":"pong"}')),
                    lambda: peer.append(timed(["sh", "-c", "head -n 1 >/dev/null; echo read"], line, b"read"))]
            for run in (runs if i % 2 == 0 else reversed(runs)):
                run()
        medians[size] = statistics.median(ours)
        print(f"  {size:3d} MB  vendrel {medians[size]:7.3f} s   head -n 1 {statistics.median(peer):7.3f} s")
    growth = medians[SIZES_MB[-1]] / medians[SIZES_MB[0]]
    print(f"  vendrel {SIZES_MB[-1]} MB / {SIZES_MB[0]} MB: {growth:.2f} (in proportion: 4; aim <= 5)")


if __name__ == "__main__":
    main()
