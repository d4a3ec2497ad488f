"""Tokens per second of the on-device generator `vendrel` beside llama.cpp's own example program
(llama-simple), built from the same tree with the same flags, on the same tiny model and prompt.

The model (written with the tree's gguf-py) answers an endless cycle of words, so both programs
generate exactly the token count asked for; both decode greedily with the library's default
threads. Each program reports its own speed over the same span (the prompt and the generated
tokens, model load excluded), one request per process. Rounds alternate which program runs first.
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
HERE = os.path.dirname(os.path.abspath(__file__))
VENDREL = os.path.join(BUILD, "bin", "vendrel")
PEER = os.path.join(BUILD, "bin", "llama-simple")
PROMPT = "<start_of_turn>user\nSummarise the meeting: Ann and Bob agreed the budget.<end_of_turn>\n<start_of_turn>model\n"
SPEED = re.compile(r"decoded (\d+) tokens in ([\d.]+) s, speed: ([\d.]+) t/s")


def llama_source():
    with open(os.path.join(BUILD, "_deps", "vendrel", "CMakeCache.txt")) as f:
        return re.search(r"^LLAMA_SOURCE_DIR:PATH=(.*)$", f.read(), re.M).group(1)


def make_model(folder):
    path = os.path.join(folder, "bench.gguf")
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu"
    env = dict(os.environ, PYTHONPATH=os.path.join(llama_source(), "gguf-py"))
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "app", "tests", "support", "make_tiny_gguf.py"), path,
                    "--words", words, "--embd", "256", "--layers", "4", "--cycle"], env=env, check=True)
    return path


def speed_of(stderr, who):
    found = SPEED.findall(stderr)
    if not found:
        raise RuntimeError(f"{who} printed no speed:\n{stderr[-2000:]}")
    tokens, _, rate = found[-1]
    if int(tokens) != TOKENS:
        raise RuntimeError(f"{who} generated {tokens} tokens, not {TOKENS}")
    return float(rate)


def run_vendrel(model, context):
    request = {"type": "generate", "prompt": PROMPT, "max_tokens": TOKENS, "context_size": context, "model_path": model,
               "temperature": 0.0, "top_k": None, "top_p": None, "presence_penalty": None, "frequency_penalty": None,
               "repeat_penalty": None, "penalty_last_n": None, "stop_tokens": []}
    lines = json.dumps(request, separators=(",", ":")) + "\n" + '{"type":"shutdown"}\n'
    done = subprocess.run([VENDREL], input=lines, capture_output=True, text=True, check=True, timeout=600)
    answer = json.loads(done.stdout.splitlines()[0])
    if answer.get("type") != "response":
        raise RuntimeError(f"vendrel answered {answer}")
    return speed_of(done.stderr, "vendrel")


def run_peer(model):
    done = subprocess.run([PEER, "-m", model, "-n", str(TOKENS), PROMPT], capture_output=True, text=True, check=True, timeout=600)
    return speed_of(done.stderr, "llama-simple")


def summary(rates):
    return f"median {statistics.median(rates):8.1f} t/s, spread {min(rates):.1f}-{max(rates):.1f}"


def main():
    with tempfile.TemporaryDirectory(prefix="brisel-vendrel-bench-") as folder:
        model = make_model(folder)
        # The peer sizes its context to the prompt and the tokens; vendrel is measured both with that
        # context and with the 32768 tokens the catalogue asks of it.
        small_context = 1024
        ours, ours_full, peer = [], [], []
        for i in range(ROUNDS):
            runs = [lambda: ours.append(run_vendrel(model, small_context)), lambda: peer.append(run_peer(model)),
                    lambda: ours_full.append(run_vendrel(model, 32768))]
            for run in (runs if i % 2 == 0 else reversed(runs)):
                run()
        print(f"tiny llama model (256 wide, 4 layers), greedy, {TOKENS} tokens, {ROUNDS} rounds, one request per process")
        print(f"  llama-simple                   {summary(peer)}")
        print(f"  vendrel, context {small_context:5d}        {summary(ours)}")
        print(f"  vendrel, context 32768        {summary(ours_full)}")
        ratio = [o / p for o, p in zip(ours, peer)]
        print(f"  vendrel / llama-simple: median {statistics.median(ratio):.3f} (pairs {min(ratio):.3f}-{max(ratio):.3f}); aim >= 0.95")


if __name__ == "__main__":
    main()
