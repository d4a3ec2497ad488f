"""Tokens per second of the on-device generator `vendrel` beside llama.cpp's own example program
(llama-simple), built from the same tree with the same flags, on the same tiny model and prompt.

The model (written with the tree's gguf-py) answers an endless cycle of words, so both programs
generate exactly the token count asked for; both decode greedily. Each program reports its own
speed over the same span (the prompt and the generated tokens, model load excluded), one request
per process. Rounds alternate which program runs first.

llama-simple always runs the library's default thread count; vendrel runs as many threads as the
CPUs it may run on, up to that default. With at least that many CPUs both run the same count and
the ratio is like for like. With fewer, the peer's threads wait on each other for a CPU and it
decodes at a crawl: the ratio then sets vendrel's count against the peer's oversubscribed one, is
said to be so, and the run is shortened so that it ends in minutes.
Usage: vendrel_bench.py [build folder] [rounds] [tokens]"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
TOKENS = int(sys.argv[3]) if len(sys.argv) > 3 else 512
# Used when the CPUs are fewer than the library's default threads: at the peer's ~2 tokens a
# second there, this keeps the stage to a few minutes.
SHORT_ROUNDS, SHORT_TOKENS = 3, 48
HERE = os.path.dirname(os.path.abspath(__file__))
VENDREL = os.path.join(BUILD, "bin", "vendrel")
PEER = os.path.join(BUILD, "bin", "llama-simple")
PROMPT = "<start_of_turn>user\nSummarise the meeting: Ann and Bob agreed the budget.<end_of_turn>\n<start_of_turn>model\n"
SPEED = re.compile(r"decoded (\d+) tokens in ([\d.]+) s, speed: ([\d.]+) t/s")
THREADS = re.compile(r"vendrel: (\d+) threads, (\d+) for a batch, on (\d+) usable CPUs")


def llama_source():
    with open(os.path.join(BUILD, "_deps", "vendrel", "CMakeCache.txt")) as f:
        return re.search(r"^LLAMA_SOURCE_DIR:PATH=(.*)$", f.read(), re.M).group(1)


def library_default_threads():
    with open(os.path.join(llama_source(), "ggml", "include", "ggml.h")) as f:
        return int(re.search(r"^#define GGML_DEFAULT_N_THREADS\s+(\d+)", f.read(), re.M).group(1))


def make_model(folder):
    path = os.path.join(folder, "bench.gguf")
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu"
    env = dict(os.environ, PYTHONPATH=os.path.join(llama_source(), "gguf-py"))
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "app", "tests", "support", "make_tiny_gguf.py"), path,
                    "--words", words, "--embd", "256", "--layers", "4", "--cycle"], env=env, check=True)
    return path


def speed_of(stderr, who, tokens_asked):
    found = SPEED.findall(stderr)
    if not found:
        raise RuntimeError(f"{who} printed no speed:\n{stderr[-2000:]}")
    tokens, _, rate = found[-1]
    if int(tokens) != tokens_asked:
        raise RuntimeError(f"{who} generated {tokens} tokens, not {tokens_asked}")
    return float(rate)


# The thread counts vendrel said it ran with, over every run.
vendrel_threads = set()


def run_vendrel(model, context, tokens):
    request = {"type": "generate", "prompt": PROMPT, "max_tokens": tokens, "context_size": context, "model_path": model,
               "temperature": 0.0, "top_k": None, "top_p": None, "presence_penalty": None, "frequency_penalty": None,
               "repeat_penalty": None, "penalty_last_n": None, "stop_tokens": []}
    lines = json.dumps(request, separators=(",", ":")) + "\n" + '{"type":"shutdown"}\n'
    done = subprocess.run([VENDREL], input=lines, capture_output=True, text=True, check=True, timeout=600)
    answer = json.loads(done.stdout.splitlines()[0])
    if answer.get("type") != "response":
        raise RuntimeError(f"vendrel answered {answer}")
    said = THREADS.search(done.stderr)
    if not said:
        raise RuntimeError(f"vendrel did not say its threads:\n{done.stderr[-2000:]}")
    vendrel_threads.add(f"{said.group(1)} threads ({said.group(2)} for a batch) on {said.group(3)} CPUs")
    return speed_of(done.stderr, "vendrel", tokens)


def run_peer(model, tokens):
    done = subprocess.run([PEER, "-m", model, "-n", str(tokens), PROMPT], capture_output=True, text=True, check=True, timeout=600)
    return speed_of(done.stderr, "llama-simple", tokens)


def summary(rates):
    return f"median {statistics.median(rates):8.1f} t/s, spread {min(rates):.1f}-{max(rates):.1f}"


def main():
    cpus = len(os.sched_getaffinity(0))
    default = library_default_threads()
    like_for_like = cpus >= default
    rounds, tokens = (ROUNDS, TOKENS) if like_for_like else (min(ROUNDS, SHORT_ROUNDS), min(TOKENS, SHORT_TOKENS))
    with tempfile.TemporaryDirectory(prefix="brisel-vendrel-bench-") as folder:
        model = make_model(folder)
        # The peer sizes its context to the prompt and the tokens; vendrel is measured both with that
        # context and with the 32768 tokens the catalogue asks of it.
        small_context = 1024
        ours, ours_full, peer = [], [], []
        for i in range(rounds):
            runs = [lambda: ours.append(run_vendrel(model, small_context, tokens)), lambda: peer.append(run_peer(model, tokens)),
                    lambda: ours_full.append(run_vendrel(model, 32768, tokens))]
            for run in (runs if i % 2 == 0 else reversed(runs)):
                run()
        print(f"tiny llama model (256 wide, 4 layers), greedy, {tokens} tokens, {rounds} rounds, one request per process, on {cpus} CPUs")
        print(f"  llama-simple ran the library's default {default} threads; vendrel ran {', '.join(sorted(vendrel_threads))}")
        print(f"  llama-simple                   {summary(peer)}")
        print(f"  vendrel, context {small_context:5d}        {summary(ours)}")
        print(f"  vendrel, context 32768        {summary(ours_full)}")
        ratio = [o / p for o, p in zip(ours, peer)]
        figure = f"median {statistics.median(ratio):.3f} (pairs {min(ratio):.3f}-{max(ratio):.3f})"
        if like_for_like:
            print(f"  vendrel / llama-simple, both {default} threads: {figure}; aim >= 0.95")
        else:
            print(f"  vendrel / llama-simple: {figure}; not like for like and no aim: {cpus} CPUs are fewer than the peer's "
                  f"{default} threads, which wait on each other for a CPU (shortened to {rounds} rounds of {tokens} tokens)")


if __name__ == "__main__":
    main()
