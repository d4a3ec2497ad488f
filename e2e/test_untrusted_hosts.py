"""What a host on the other end can make of the real brisel: a webhook receiver whose address
redirects, and (below) a speaker-model host that serves models the library cannot run or never
finishes sending. Each host is a fake on 127.0.0.1."""

import datetime
import http.server
import io
import math
import os
import sqlite3
import struct
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import wave

import recording_support as rs
from harness import until
from loopback import ThreadedServer, iso, line


class Receivers:
    """Two receivers on 127.0.0.1 ports of their own. The origin answers POST /hook/<status> with
    that status and Location /final (its own), and POST /away/<status> with Location at the other
    port; /final takes anything with 200. Every request is kept as (port, method, path, body
    length)."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        receivers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with receivers.lock:
                    receivers.seen.append((self.server.server_address[1], self.command, self.path, len(body)))
                parts = self.path.strip("/").split("/")
                if parts[0] in ("hook", "away") and len(parts) == 2:
                    self.send_response(int(parts[1]))
                    self.send_header("Location", "/final" if parts[0] == "hook" else receivers.other.base_url + "/in")
                else:
                    self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.origin = ThreadedServer(Handler)
        self.other = ThreadedServer(Handler)

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, []
        return seen

    def close(self):
        self.origin.close()
        self.other.close()


class WebhookRedirects(unittest.TestCase):
    """A delivery and the destination test count only the answer to their payload: a 301 or 302
    within the address's origin sends the payload again to the new address, one to another port
    fails naming that address."""

    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("webhook-redirects")
        cls.receivers = Receivers()
        cls.session = rs.start_session(cls.home, "webhook-redirects.log")
        until(lambda: cls.session.invoke("api_list_webhooks")[0] == "ok", 90, "the back end")

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.receivers.close()
        rs.remove_home(cls.home)

    def ping(self, url):
        """The stored delivery of a test ping to `url`, once it has an outcome."""
        kind, hook = self.session.invoke("api_create_webhook", {"url": url, "description": "redirect", "eventTypes": ["transcription.completed"],
                                                                "payloadMode": "metadata_only"})
        self.assertEqual(kind, "ok", hook)
        self.session.invoke("api_send_test_webhook_ping", {"id": hook["id"]})

        def delivered():
            kind, rows = self.session.invoke("api_list_webhook_deliveries", {"webhookId": hook["id"], "limit": 10, "offset": 0})
            rows = rows.get("deliveries", rows) if kind == "ok" and isinstance(rows, dict) else rows if kind == "ok" else []
            done = [r for r in rows if r.get("status") != "pending"]
            return done[0] if done else None
        return until(delivered, 60, f"the delivery to {url}")

    def destination_test(self, url):
        kind, result = self.session.invoke("api_test_destination", {"url": url, "secret": "s", "sendTranscript": False, "sendConsent": False})
        self.assertEqual(kind, "ok", result)
        return result

    def test_a_redirect_within_the_origin_carries_the_payload_and_one_elsewhere_fails_naming_it(self):
        origin, other = self.receivers.origin, self.receivers.other
        origin_port, other_port = origin.httpd.server_address[1], other.httpd.server_address[1]
        for status in (301, 302):
            with self.subTest(status=status):
                self.receivers.take()
                row = self.ping(f"{origin.base_url}/hook/{status}")
                seen = self.receivers.take()
                self.assertEqual(row["status"], "success", row)
                self.assertEqual([(m, p) for _, m, p, _ in seen], [("POST", f"/hook/{status}"), ("POST", "/final")], seen)
                self.assertGreater(seen[1][3], 0, "the payload reached the new address")

                row = self.ping(f"{origin.base_url}/away/{status}")
                self.assertEqual(row["status"], "failed", row)
                self.assertEqual(row["last_error"], f"The address redirects to {other.base_url}/in; use that address")
                self.assertEqual([s for s in self.receivers.take() if s[0] == other_port], [])

                result = self.destination_test(f"{origin.base_url}/hook/{status}")
                self.assertEqual(result["ok"], True, result)
                self.assertEqual([(port, m, p) for port, m, p, n in self.receivers.take() if n > 0],
                                 [(origin_port, "POST", f"/hook/{status}"), (origin_port, "POST", "/final")])

                result = self.destination_test(f"{origin.base_url}/away/{status}")
                self.assertEqual(result["ok"], False, result)
                self.assertEqual(result["status_code"], status)
                self.assertEqual(result["error"], f"The address redirects to {other.base_url}/in; use that address")
                self.assertEqual([s for s in self.receivers.take() if s[0] == other_port], [])


SOURCE = os.environ.get("BRISEL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV_BINARY = os.environ.get("BRISEL_ENV_BIN")
ARCHIVE_PATH = "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"
EMBEDDING_PATH = "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/nemo_en_titanet_small.onnx"
SEGMENTATION_FILE = os.path.join("sherpa-onnx-pyannote-segmentation-3-0", "model.onnx")
EMBEDDING_FILE = "nemo_en_titanet_small.onnx"


def model_variants(folder, variants):
    """The project's synthetic speaker models, one pair per (name, dimension, edits) in folder/name."""
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "brisel-core/tests/support/make_speaker_models.py"), "--variants", folder]
                   + [f"{name}|{dim}|{';'.join(edits)}" for name, dim, edits in variants], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def archive_of(segmentation_model):
    """The release's segmentation archive holding this model."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:bz2") as tar:
        info = tarfile.TarInfo(SEGMENTATION_FILE)
        info.size = len(segmentation_model)
        tar.addfile(info, io.BytesIO(segmentation_model))
    return out.getvalue()


def two_voices_wav(path):
    """12 s at 16 kHz: a low tone, a pause, a high tone, a pause, the low tone again (the synthetic
    models hear two speakers in it)."""
    rate, samples = 16000, []
    for start, end, pitch in ((0.5, 4.0, 200), (5.0, 9.0, 2000), (10.0, 12.0, 200)):
        while len(samples) < int(start * rate):
            samples.append(0)
        samples.extend(int(8000 * math.sin(2 * math.pi * pitch * i / rate)) for i in range(int((end - start) * rate)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


class ReleaseHost:
    """The speaker models' release host on 127.0.0.1: serves `files` (path -> bytes), or holds every
    request with interim answers while `stuck` is set. `asked` counts the requests by path."""

    def __init__(self):
        self.files, self.asked, self.stuck = {}, {}, False
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host.asked[self.path] = host.asked.get(self.path, 0) + 1
                if host.stuck:
                    try:
                        for _ in range(600):
                            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                            self.wfile.flush()
                            time.sleep(0.5)
                    except OSError:
                        pass
                    return
                body = host.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = ThreadedServer(Handler)

    def serve(self, segmentation, embedding):
        self.files = {ARCHIVE_PATH: archive_of(read(segmentation)), EMBEDDING_PATH: read(embedding)}

    def close(self):
        self.server.close()


class SpeakerModels(unittest.TestCase):
    """The real program with a release host that serves, one after another, speaker models that pass
    the metadata check but that the library cannot run: after each save the separation refuses the
    model by name instead of ending the program (or, from a host that served a refused file again,
    does not fetch it), the separation the user starts fetches it again and refuses it again, and the program starts again on the same data; the untouched pair completes.
    With the trial turned off (the program that reads its settings from the environment), a model
    that ends the library ends only the separation's child: the separation fails, that model is
    refused, and the program lives."""

    CASES = [  # (name, dimension, edits, which file it stands for)
        ("normalise-bogus", 192, ["feature_normalize_type=bogus"], "embedding"),
        ("window-shift-8000", 192, ["window_size=16000", "receptive_field_size=1", "receptive_field_shift=8000", "+free_input_length"], "segmentation"),
        ("window-shift-16000", 192, ["window_size=16000", "receptive_field_size=1", "receptive_field_shift=16000", "+free_input_length"], "segmentation"),
        ("states-8192-gives-192", 192, ["output_dim=8192", "+free_width"], "embedding"),
        ("three-at-once", 192, ["num_speakers=3", "powerset_max_classes=3", "num_classes=8", "+free_classes"], "segmentation"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="speaker-models-")
        model_variants(cls.work, [("control", 192, [])] + [(n, d, e) for n, d, e, _ in cls.CASES])
        cls.host = ReleaseHost()
        cls.control = (os.path.join(cls.work, "control", "segmentation.onnx"), os.path.join(cls.work, "control", "embedding.onnx"))
        cls.host.serve(*cls.control)
        cls.sessions = []

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        subprocess.run(["rm", "-rf", cls.work], check=False)

    def start(self, home, name, binary=None, extra=None):
        env = {"BRISEL_DIARIZATION_RELEASE_HOST": self.host.server.base_url}
        env.update(extra or {})
        if binary:
            session = rs.Session(binary, home, os.path.join(rs.ARTIFACTS, name + ".log"), extra_env=env)
        else:
            session = rs.start_session(home, name + ".log", extra_env=env)
        rs.wait_for_hook(session, "ready", timeout=90)
        [pid] = session.app_pids()
        return session, pid

    @staticmethod
    def alive(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().split()[2] != "Z"
        except OSError:
            return False

    @staticmethod
    def models(home):
        return os.path.join(rs.data_folder(home), "models", "diarization")

    def status(self, home, meeting_id):
        with sqlite3.connect(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite"), timeout=30) as db:
            return db.execute("SELECT diarization_status FROM meetings WHERE id = ?", (meeting_id,)).fetchone()[0]

    def save(self, session, home, title):
        """Saves a meeting of two voices; its separation starts by itself. Answers its id."""
        folder = os.path.join(rs.recordings_folder(home), title)  # a folder the save keeps
        os.makedirs(folder)
        two_voices_wav(os.path.join(folder, "audio.wav"))
        now = datetime.datetime.now().astimezone()
        kind, saved = session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": [line(0, "Good morning everyone.", 0.5), line(1, "Thank you, I agree.", 5.0)],
            "folderPath": folder, "platform": None, "startedAt": iso(now - datetime.timedelta(minutes=5)), "endedAt": iso(now),
            "summaryLanguage": None})
        self.assertEqual(kind, "ok", saved)
        return saved["meeting_id"]

    def ended(self, session, meeting_id, outcome, times, timeout=150):
        """Waits until the meeting's separation has ended `times` times with `outcome` ("failed" or
        "completed"), as the program's log says (the log line of a failure comes just before its
        status is written)."""
        line = f"Diarization failed for meeting {meeting_id}:" if outcome == "failed" else f"Diarization complete for meeting {meeting_id}:"
        until(lambda: session.log_text().count(line) >= times, timeout, f"separation {times} of {meeting_id} to end {outcome}")

    @staticmethod
    def start_by_user(session, meeting_id):
        """Starts the meeting's separation as the pages do. The failed status of the one before is
        written before that job's last steps (its event, its webhook) and the in-progress flag goes
        after them: a start in between is refused as "already in progress", as the job's contract
        says, and is made again."""
        until(lambda: session.invoke("start_diarization", {"meetingId": meeting_id})[0] == "ok", 30, f"a start of {meeting_id}'s separation")

    def separated(self, home, meeting_id, timeout=120):
        return until(lambda: (lambda s: s if s in ("completed", "failed", "unavailable") else None)(self.status(home, meeting_id)), timeout,
                     f"the separation of {meeting_id}")

    def test_a_models_the_library_cannot_run_are_refused_and_the_program_lives(self):
        home = rs.prepared_home("speaker-models")
        try:
            session, pid = self.start(home, "speaker-models")
            until(lambda: "Diarization models ready (prefetch)" in session.log_text(), 90, "the prefetch's proven models")
            for name, _, _, which in self.CASES:
                with self.subTest(model=name):
                    hostile = os.path.join(self.work, name, which + ".onnx")
                    self.host.serve(hostile if which == "segmentation" else self.control[0], hostile if which == "embedding" else self.control[1])
                    target = os.path.join(self.models(home), SEGMENTATION_FILE if which == "segmentation" else EMBEDDING_FILE)
                    other = os.path.join(self.models(home), EMBEDDING_FILE if which == "segmentation" else SEGMENTATION_FILE)
                    if os.path.exists(target):
                        os.remove(target)  # fetched again, from a host that now serves this one
                    # The other model as the user had it (an earlier case's may have been refused).
                    subprocess.run(["cp", self.control[1] if which == "segmentation" else self.control[0], other], check=True)
                    meeting = self.save(session, home, name)
                    self.ended(session, meeting, "failed", 1)
                    until(lambda: self.status(home, meeting) == "failed", 30, "the failed status")
                    self.assertTrue(self.alive(pid), "the program lives through the separation")
                    self.assertFalse(os.path.exists(target), "the refused model is removed, or was not fetched again")
                    # The separation the user starts fetches the file again and refuses it again.
                    self.start_by_user(session, meeting)
                    self.ended(session, meeting, "failed", 2)
                    self.assertTrue(self.alive(pid))
                    self.assertFalse(os.path.exists(target))
                    log = session.log_text()
                    self.assertIn(f"The speaker {which} model {target} was refused", log)
            # The last case's host served its refused file again: it is fetched from again only for
            # a separation the user starts.
            self.host.serve(*self.control)
            subprocess.run(["cp", self.control[1], os.path.join(self.models(home), EMBEDDING_FILE)], check=True)
            control = self.save(session, home, "control")
            self.assertEqual(self.separated(home, control), "failed")
            self.assertIn("it is not fetched from there again until you start a speaker separation yourself", session.log_text())
            self.start_by_user(session, control)
            self.ended(session, control, "completed", 1)
            until(lambda: self.status(home, control) == "completed", 30, "the control's completed status")
            rs.end_brisel(session)

            # The next start on the same data comes up and fetches and proves its models again.
            session, pid = self.start(home, "speaker-models-restart")
            until(lambda: "Diarization models ready (prefetch)" in session.log_text(), 90, "the second start's models")
            self.assertTrue(self.alive(pid))
            rs.end_brisel(session)
        finally:
            rs.remove_home(home)

    def test_b_without_the_trial_the_child_alone_keeps_the_program_alive(self):
        if not ENV_BINARY:
            self.skipTest("needs the program that reads its settings from the environment (BRISEL_ENV_BIN)")
        home = rs.prepared_home("speaker-child")
        off = {"BRISEL_SPEAKER_TRIAL": "off"}
        try:
            models = self.models(home)
            os.makedirs(os.path.join(models, os.path.dirname(SEGMENTATION_FILE)))
            hostile = os.path.join(self.work, "window-shift-8000", "segmentation.onnx")
            target = os.path.join(models, SEGMENTATION_FILE)
            subprocess.run(["cp", hostile, target], check=True)
            subprocess.run(["cp", self.control[1], os.path.join(models, EMBEDDING_FILE)], check=True)
            session, pid = self.start(home, "speaker-child", ENV_BINARY, off)
            meeting = self.save(session, home, "crashing")
            self.ended(session, meeting, "failed", 1)
            self.assertTrue(self.alive(pid), "the library's end on this model ends its child, not the program")
            self.assertIn(f"The speaker segmentation model {target} was refused: it ended the speaker library on this meeting's audio",
                          session.log_text())
            self.assertFalse(os.path.exists(target), "the model that ended it is removed")
            # The next separation fetches it anew, from a host that serves the untouched pair.
            control = self.save(session, home, "after")
            self.assertEqual(self.separated(home, control), "completed")
            rs.end_brisel(session)

            session, pid = self.start(home, "speaker-child-restart", ENV_BINARY, off)
            until(lambda: "Diarization models ready (prefetch)" in session.log_text(), 90, "the second start's models")
            self.assertEqual(self.status(home, meeting), "failed")
            self.assertTrue(self.alive(pid))
            rs.end_brisel(session)
        finally:
            rs.remove_home(home)

    def test_c_a_host_that_holds_the_download_fails_that_separation_and_the_next_one_runs(self):
        home = rs.prepared_home("speaker-stuck")
        try:
            session, pid = self.start(home, "speaker-stuck")
            until(lambda: "Diarization models ready (prefetch)" in session.log_text(), 90, "the prefetch's proven models")
            os.remove(os.path.join(self.models(home), EMBEDDING_FILE))
            self.host.stuck = True
            started = time.monotonic()
            meeting = self.save(session, home, "held")
            self.assertEqual(self.separated(home, meeting, timeout=150), "failed")
            self.assertLess(time.monotonic() - started, 120)
            self.assertIn("did not send", session.log_text())
            self.host.stuck = False
            self.start_by_user(session, meeting)
            self.ended(session, meeting, "completed", 1)
            until(lambda: self.status(home, meeting) == "completed", 30, "the completed status")
            self.assertTrue(self.alive(pid))
            rs.end_brisel(session)
        finally:
            self.host.stuck = False
            rs.remove_home(home)


if __name__ == "__main__":
    unittest.main()
