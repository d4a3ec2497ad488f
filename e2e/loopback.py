"""What the page tests share for meetings seeded through the save command and answered by fakes on
127.0.0.1: an HTTP server in a thread of its own, a chat-completion reply, a saved line, and a model
file server."""

import datetime
import json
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
