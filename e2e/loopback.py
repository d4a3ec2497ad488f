"""What the page tests share for meetings seeded through the save command and answered by fakes on
127.0.0.1: an HTTP server in a thread of its own, a chat-completion reply, a saved line, and a model
file server."""

import datetime
import json
import os
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ThreadedServer:
    """Serves `handler` (a request handler class) on 127.0.0.1 from a thread of its own until
    `close`."""

    def __init__(self, handler):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class LoopbackServer(ThreadedServer):
    """Serves POSTs on 127.0.0.1 with `on_post(handler, body_bytes)` until `close`."""

    def __init__(self, on_post):
        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                on_post(self, self.rfile.read(int(self.headers.get("Content-Length", 0))))

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    @property
    def base(self):
        return self.base_url


MIB = 1024 * 1024


class ModelFileServer(ThreadedServer):
    """Serves files of given sizes on 127.0.0.1 (`files`: path -> (size, first bytes)), each its
    first bytes then zeros, in MiB pieces; `pause` seconds between pieces slow a download down
    enough to cancel it. `requested` lists the paths asked for, `sending` the transfers under way."""

    def __init__(self, files):
        self.files = files
        self.pause = 0.0
        self.requested = []
        self.sending = 0
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requested.append(self.path)
                found = server.files.get(self.path)
                if not found:
                    self.send_error(404)
                    return
                size, head = found
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                zeros = bytes(MIB)
                with server.lock:
                    server.sending += 1
                try:
                    self.wfile.write(head)
                    left = size - len(head)
                    while left > 0:
                        piece = min(left, MIB)
                        self.wfile.write(zeros[:piece] if piece < MIB else zeros)
                        left -= piece
                        if server.pause:
                            time.sleep(server.pause)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    with server.lock:
                        server.sending -= 1

            def log_message(self, *args):
                pass

        super().__init__(Handler)


# The setup's two models as fake servers hand them out: the Parakeet v3 files at their catalogue
# sizes, and the smallest language model at the lower end of its size window (its catalogue size
# less a tenth, in whole MiB).
PARAKEET_V3_FILES = {
    "encoder-model.int8.onnx": 652_183_999,
    "decoder_joint-model.int8.onnx": 18_202_004,
    "nemo128.onnx": 139_764,
    "vocab.txt": 93_939,
}
GEMMA_1B_PATH = "/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf"
GEMMA_1B_SIZE = 917 * MIB


# A downloaded Parakeet model is opened before it counts as installed: its files begin with tiny
# graphs of the right names and types, each followed by one field that ONNX readers skip, long
# enough to fill the catalogue's size.
GRAPHS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "brisel-core", "tests", "support", "parakeet_graphs.py")
VOCABULARY = "\u2581hello 0\n, 1\n\u2581world 2\ns 3\n\u2581hej 4\n<blk> 5\n".encode()


def varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def padded(graph, size, field=1000):
    """The first bytes of a file of `size` bytes: the graph, then the head of one length-delimited
    field unknown to ONNX whose body (the zeros the server sends) fills the rest."""
    tag = varint(field << 3 | 2)
    for width in range(1, 11):
        length = varint(size - len(graph) - len(tag) - width)
        if len(length) == width:
            return graph + tag + length
    raise ValueError(size)


def parakeet_heads():
    """The first bytes of each Parakeet file: tiny graphs padded to the catalogue's sizes, and a
    vocabulary whose trailing zeros make one line without a space, which is skipped."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["/usr/bin/python3", GRAPHS_SCRIPT, json.dumps({"out": folder, "tokens": 6})], check=True)
        heads = {}
        for name, size in PARAKEET_V3_FILES.items():
            if name == "vocab.txt":
                heads[name] = VOCABULARY
            else:
                with open(os.path.join(folder, name), "rb") as graph:
                    heads[name] = padded(graph.read(), size)
        return heads


def setup_model_servers():
    """(speech, language): a server of the Parakeet v3 files under /parakeet-v3, and one of the
    smallest language model."""
    heads = parakeet_heads()
    speech = ModelFileServer({f"/parakeet-v3/{name}": (size, heads[name]) for name, size in PARAKEET_V3_FILES.items()})
    language = ModelFileServer({GEMMA_1B_PATH: (GEMMA_1B_SIZE, b"GGUF\x03\x00\x00\x00")})
    return speech, language


def send_chat(handler, content):
    """An OpenAI-compatible chat completion whose one message is `content`."""
    reply = json.dumps({"choices": [{"message": {"role": "assistant", "content": content}}]}).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(reply)))
    handler.end_headers()
    handler.wfile.write(reply)


def line(i, text, start):
    """A transcript line as the save command takes it, four seconds long."""
    return {"id": f"line-{i}", "text": text, "timestamp": "00:00", "audio_start_time": start, "audio_end_time": start + 4.0,
            "duration": 4.0, "confidence": None, "uncertain_word": None, "uncertain_start": None, "uncertain_end": None}


def iso(moment):
    return moment.astimezone(datetime.timezone.utc).isoformat()
