"""What the page tests share for meetings seeded through the save command and answered by fakes on
127.0.0.1: an HTTP server in a thread of its own, a chat-completion reply, and a saved line."""

import datetime
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackServer:
    """Serves POSTs on 127.0.0.1 with `on_post(handler, body_bytes)` until `close`."""

    def __init__(self, on_post):
        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                on_post(self, self.rfile.read(int(self.headers.get("Content-Length", 0))))

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
