"""The updater end to end: the real brisel binary, run from a temporary copy of its folder, finds a
newer version on a fake feed on 127.0.0.1 signed with a key pair made here, installs it from the
dialog and restarts into the installed program."""

import base64
import ctypes
import io
import json
import os
import shutil
import tarfile
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Session, remove_home, temp_home, until

BINARY = os.environ["BRISEL_BIN"]
ARTIFACTS = os.environ.get("BRISEL_E2E_ARTIFACTS", "/tmp/brisel-e2e")

# The installed "program": it notes that it was started, by which process, and waits.
NEW_PROGRAM = b"""#!/bin/sh
echo $$ > "$(dirname "$0")/restarted.tmp" && mv "$(dirname "$0")/restarted.tmp" "$(dirname "$0")/restarted"
exec sleep 300
"""


def tar_gz(entries):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, content in entries.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


class Signer:
    """An Ed25519 key pair of libsodium's, signing whole payloads the way the updater checks them."""

    def __init__(self):
        self.sodium = ctypes.CDLL("libsodium.so.23")
        assert self.sodium.sodium_init() >= 0
        self.public = ctypes.create_string_buffer(32)
        self.secret = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_keypair(self.public, self.secret)

    def public_key(self):
        return base64.b64encode(self.public.raw).decode()

    def sign(self, payload):
        state = ctypes.create_string_buffer(self.sodium.crypto_sign_statebytes())
        self.sodium.crypto_sign_init(state)
        self.sodium.crypto_sign_update(state, payload, ctypes.c_ulonglong(len(payload)))
        signature = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_final_create(state, signature, None, self.secret)
        return base64.b64encode(signature.raw).decode()


class FakeFeed:
    def __init__(self, payload, signature):
        outer = self
        self.payload = payload

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/updates/latest.json":
                    body = json.dumps({
                        "version": "0.5.0", "pub_date": "2027-01-20T10:00:00Z", "notes": "Faster start",
                        "platforms": {"linux-x86_64": {"url": outer.url("/payload"), "signature": signature}},
                    }).encode()
                elif self.path == "/payload":
                    body = outer.payload
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


CLICK_BUTTON = ("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
                "if (b) b.click(); return !!b;")


class UpdateAndRestart(unittest.TestCase):
    def test_a_newer_version_is_installed_from_the_dialog_and_the_installed_program_started(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        home = temp_home("updater")
        place = tempfile.mkdtemp(prefix="brisel-updater-program-")
        folder = os.path.join(place, "brisel-app")
        os.makedirs(folder)
        program = os.path.join(folder, "brisel")
        shutil.copy2(BINARY, program)
        signer = Signer()
        payload = tar_gz({"brisel": NEW_PROGRAM, "installed-0.5.0": b"marker", "VERSION": b"0.5.0\n"})
        feed = FakeFeed(payload, signer.sign(payload))
        session = None
        try:
            session = Session(program, home, os.path.join(ARTIFACTS, "updater.log"), extra_env={
                "BRISEL_UPDATER_ENDPOINT": feed.url("/updates/latest.json"),
                "BRISEL_UPDATER_PUBKEY": signer.public_key(),
            })
            [pid] = session.app_pids()
            # The check runs two seconds after load; its toast leads to the dialog.
            session.wait_for("return document.body.innerText.includes('Version 0.5.0 is now available')", timeout=60)
            session.wait_for(CLICK_BUTTON, args=("View Details",))
            session.wait_for("return document.body.innerText.includes('A new version (0.5.0) is available')")
            session.wait_for(CLICK_BUTTON, args=("Download & Install",))

            restarted = os.path.join(folder, "restarted")
            until(lambda: os.path.exists(restarted), 120, "the installed program started (its restarted file)")
            # The same process, now running the installed program from the swapped-in folder.
            with open(restarted) as f:
                self.assertEqual(int(f.read().strip()), pid)
            with open(os.path.join(folder, "installed-0.5.0"), "rb") as f:
                self.assertEqual(f.read(), b"marker")
            with open(program, "rb") as f:
                self.assertEqual(f.read(), NEW_PROGRAM)
            self.assertEqual(sorted(os.listdir(place)), ["brisel-app"])
        finally:
            if session:
                session.close()
            feed.close()
            remove_home(home)
            shutil.rmtree(place, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
