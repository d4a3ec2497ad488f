#!/usr/bin/python3
"""A stand-in for the vendrel child: speaks its line protocol, and misbehaves on request.

Every line it reads is noted in $FAKE_VENDREL_DIR/journal ("<pid> <type>"), and each start in
$FAKE_VENDREL_DIR/starts. A generation's prompt picks what it does:
  [die]           exits at once without answering
  [hold:NAME]     answers only once the file $FAKE_VENDREL_DIR/NAME exists; lines that arrive
                  meanwhile are answered afterwards, in order, except "shutdown", which ends it
  [stubborn]      with [hold:...]: ignores "shutdown" too (only a kill ends it)
  [error]         answers {"type":"error","message":"model exploded"}
  [failed]        answers a "response" whose "error" is "out of memory"
  [empty]         answers an empty text with "error" null
  [env]           answers with the LLAMA_IDLE_TIMEOUT it was given
  [request]       answers with the request line exactly as it came
  [nul]           answers a "response" line with a raw NUL byte inside its text
  [escaped-nul]   answers a "response" whose text holds a NUL written as an escape
and any other prompt is answered with "echo: " and the prompt.
"""
import json
import os
import select
import sys
import time

FOLDER = os.environ["FAKE_VENDREL_DIR"]


def note(name, text):
    with open(os.path.join(FOLDER, name), "a") as f:
        f.write(f"{os.getpid()} {text}\n")


def answer(obj):
    line = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
    os.write(1, line + b"\n")


class Input:
    def __init__(self):
        self.buffer = b""
        self.ended = False

    def take_line(self):
        if b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            return line.decode()
        return None

    def fill(self, timeout):
        ready, _, _ = select.select([0], [], [], timeout)
        if ready:
            data = os.read(0, 65536)
            if not data:
                self.ended = True
            self.buffer += data


def generate(message, source, pending):
    prompt = message.get("prompt", "")
    if "[die]" in prompt:
        os._exit(3)
    if "[hold:" in prompt:
        name = prompt.split("[hold:", 1)[1].split("]", 1)[0]
        while not os.path.exists(os.path.join(FOLDER, name)):
            source.fill(0.005)
            line = source.take_line()
            while line is not None:
                kind = json.loads(line).get("type")
                note("journal", kind)
                if kind == "shutdown" and "[stubborn]" not in prompt:
                    sys.exit(0)
                if kind != "shutdown":
                    pending.append(line)
                line = source.take_line()
    if "[error]" in prompt:
        return {"type": "error", "message": "model exploded"}
    if "[failed]" in prompt:
        return {"type": "response", "text": "ignored", "error": "out of memory"}
    if "[empty]" in prompt:
        return {"type": "response", "text": "", "error": None}
    if "[env]" in prompt:
        return {"type": "response", "text": os.environ.get("LLAMA_IDLE_TIMEOUT", "<unset>")}
    if "[nul]" in prompt:
        return b'{"type":"response","text":"before\x00after"}'
    if "[escaped-nul]" in prompt:
        return {"type": "response", "text": "before\u0000after"}
    if "[request]" in prompt:
        return {"type": "response", "text": message["raw"]}
    return {"type": "response", "text": "echo: " + prompt, "tokens": 3}


def main():
    note("starts", "start")
    source = Input()
    pending = []
    while True:
        noted = bool(pending)  # lines that came while a generation was held are noted already
        line = pending.pop(0) if pending else source.take_line()
        if line is None:
            if source.ended:
                return
            source.fill(None)
            continue
        message = json.loads(line)
        kind = message.get("type")
        if not noted:
            note("journal", kind)
        if kind == "shutdown":
            return
        if kind == "ping":
            answer({"type": "pong"})
            continue
        message["raw"] = line
        answer(generate(message, source, pending))


main()
