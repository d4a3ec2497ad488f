"""What a power cut would leave of a recording, read from the order of the program's own calls: a
library preloaded into brisel and every program it starts (fixture_sync_order.cpp) notes each flush
to the disk, rename and removal. Over a recording past its first 30 s checkpoint, Done, a title and
a summary saved, and a notification setting changed, every file put in place by a rename in the
home's folders was flushed before the rename and its folder after it, and no checkpoint, the only
copy of its audio, was removed before what replaces it was on the disk with its name.

And the files the program hands out: an export delivered to the Downloads folder (Markdown, PDF, Word
and the recording) and the files of a Parakeet model download are each written under another name,
flushed, given their own name, and their folder flushed, all before the command answers."""

import glob
import os
import sys
import time
import unittest

import datetime

import recording_support as rs
from harness import store_settings, until
from loopback import PARAKEET_V3_FILES, iso, line, setup_model_servers

SPEECH = "Good morning everyone. The quarterly numbers are in. Please send the figures to Anna before Friday."
FIXTURE = os.environ["BRISEL_FIXTURE_SYNC_ORDER"]


def read_calls(log):
    """[(kind, path, target or None)] in the order they were made."""
    calls = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            kind, _, rest = line.partition(" ")
            source, _, target = rest.partition("\t")
            calls.append((kind, source, target or None))
    return calls


def flushed(calls, path, after, before):
    """Whether `path` was flushed between the calls at `after` and `before` (indices)."""
    return any(kind == "S" and p == path for kind, p, _ in calls[after + 1:before])


def unsafe_renames(calls, areas):
    """Each rename into `areas` whose file was not flushed before it or whose folder was not after it."""
    found = []
    for i, (kind, source, target) in enumerate(calls):
        if kind != "R" or not target.startswith(areas):
            continue
        if not flushed(calls, source, -1, i):
            found.append(f"{target}: not flushed before the rename")
        if not flushed(calls, os.path.dirname(target), i, len(calls)):
            found.append(f"{target}: its folder not flushed after the rename")
    return found


def put_in_place(calls, target, before):
    """Whether `target` was renamed into place and then its folder flushed, before the call at `before`."""
    folder = os.path.dirname(target)
    return any(kind == "R" and t == target and flushed(calls, folder, i, before) for i, (kind, _, t) in enumerate(calls[:before]))


def unsafe_removals(calls, meeting):
    """Each checkpoint removed before what replaces it was on the disk: a WAV before its MP4 (while
    recording), any checkpoint before the joined audio.mp4 and the manifest that lists it."""
    checkpoints = os.path.join(meeting, ".checkpoints")
    joined = os.path.join(meeting, "audio.mp4")
    manifest = os.path.join(checkpoints, ".merged.json")
    found = []
    for i, (kind, path, _) in enumerate(calls):
        name = os.path.basename(path)
        if kind != "U" or os.path.dirname(path) != checkpoints or not name.startswith("audio_chunk_"):
            continue
        own_mp4 = name.endswith(".wav") and put_in_place(calls, path[:-4] + ".mp4", i)
        merged = put_in_place(calls, joined, i) and put_in_place(calls, manifest, i)
        if not own_mp4 and not merged:
            found.append(f"{name}: removed at call {i} before its audio was elsewhere on the disk")
    return found


def handed_out_unsafely(calls, target):
    """Why `target` may not be whole on the disk after a power cut, as the calls so far say: it got
    its name by a rename of a file flushed before it, its folder and itself were flushed after."""
    renames = [i for i, (kind, _, t) in enumerate(calls) if kind == "R" and t == target]
    if not renames:
        return f"{target}: never renamed into place (written under its own name)"
    i = renames[-1]
    if not flushed(calls, calls[i][1], -1, i):
        return f"{target}: not flushed before the rename"
    if not flushed(calls, os.path.dirname(target), i, len(calls)):
        return f"{target}: its folder not flushed after the rename"
    if not flushed(calls, target, i, len(calls)):
        return f"{target}: not flushed under its own name"
    return None


class DeliveredFiles(unittest.TestCase):
    def setUp(self):
        self.home = rs.prepared_home("delivered")
        self.log = os.path.join(self.home, "sync-order.log")
        self.speech, self.language = setup_model_servers()
        store_settings(self.home, {"parakeet.v3_base_url": self.speech.base_url + "/parakeet-v3"})
        self.session = rs.start_session(self.home, "delivered.log", extra_env={"LD_PRELOAD": FIXTURE, "BRISEL_SYNC_ORDER_LOG": self.log})

    def tearDown(self):
        rs.end_brisel(self.session)
        self.speech.close()
        self.language.close()
        rs.remove_home(self.home)

    def test_every_file_handed_out_is_on_the_disk_under_its_name_before_the_answer(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=90)
        folder = os.path.join(rs.recordings_folder(self.home), "Budget review")
        os.makedirs(folder)
        with open(os.path.join(folder, "audio.mp4"), "wb") as f:
            f.write(os.urandom(3 << 20))
        start = datetime.datetime(2026, 12, 28, 10, 0, tzinfo=datetime.timezone.utc)
        saved = s.invoke("api_save_transcript", {"meetingTitle": "Budget review", "folderPath": folder, "platform": None,
                                                  "transcripts": [line(i, f"Line {i} about budgets.", 4.0 * i) for i in range(12)],
                                                  "startedAt": iso(start), "endedAt": iso(start + datetime.timedelta(seconds=48)),
                                                  "summaryLanguage": None})
        self.assertEqual(saved[0], "ok", saved)
        meeting = saved[1]["meeting_id"]
        staged = []
        for fmt in ("md", "pdf", "docx"):
            answer = s.invoke("api_export_session", {"meetingId": meeting, "format": fmt,
                                                     "include": {"outcome": True, "transcript": True, "speakers": True, "recording": fmt == "md"}})
            self.assertEqual(answer[0], "ok", answer)
            staged += answer[1]
        self.assertEqual(len(staged), 4, "the three documents and the recording")
        delivered = s.invoke("export_deliver", {"files": staged})
        self.assertEqual(delivered[0], "ok", delivered)
        calls = read_calls(self.log)
        self.assertEqual([p for p in (handed_out_unsafely(calls, d) for d in delivered[1]) if p], [])

        until(lambda: s.invoke("parakeet_get_available_models")[0] == "ok", 60, "the Parakeet engine")
        downloaded = s.invoke("parakeet_download_model", {"modelName": "parakeet-tdt-0.6b-v3-int8"})
        calls = read_calls(self.log)
        models = os.path.join(rs.data_folder(self.home), "models", "parakeet", "parakeet-tdt-0.6b-v3-int8")
        for name in PARAKEET_V3_FILES:
            self.assertEqual(os.path.getsize(os.path.join(models, name)), PARAKEET_V3_FILES[name], downloaded)
        problems = [handed_out_unsafely(calls, os.path.join(models, name)) for name in PARAKEET_V3_FILES]
        # The model's own files need no flush under their name: the name is what the folder's flush holds.
        self.assertEqual([p for p in problems if p and "under its own name" not in p], [])


class DurableWrites(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("durable")
        self.log = os.path.join(self.home, "sync-order.log")
        self.wav = rs.speech_wav(SPEECH)
        self.session = rs.start_session(self.home, "durable.log", extra_env={"LD_PRELOAD": FIXTURE, "BRISEL_SYNC_ORDER_LOG": self.log})

    def tearDown(self):
        rs.end_brisel(self.session)
        os.remove(self.wav)
        rs.remove_home(self.home)

    def test_a_cut_at_any_point_leaves_the_old_or_the_new_file(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=90)
        rs.watch_worker(s)
        s.click(rs.wait_for_hook(s, "record", enabled=True, timeout=60))
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        checkpoints = os.path.join(rs.recordings_folder(self.home), "*", ".checkpoints", "audio_chunk_000.mp4")

        # Speech until the first checkpoint is settled (its MP4 in place, its WAV removed).
        def settled():
            found = glob.glob(checkpoints)
            if not found:
                rs.play_into_microphone(self.wav)
            return found and not os.path.exists(found[0][:-4] + ".wav") and found[0]
        checkpoint = until(settled, 150, "the first checkpoint settled")
        meeting = os.path.dirname(os.path.dirname(checkpoint))

        s.click(rs.selector(s, "done"))
        meeting_id = rs.wait_following_worker(s, lambda: rs.saved_meeting_id(s), "the saved meeting's page")
        rs.wait_for_processing_page(s, meeting_id)
        until(lambda: not os.path.exists(os.path.join(meeting, ".checkpoints")), 60, "the checkpoints' removal")
        self.assertEqual(s.invoke("api_save_meeting_title", {"meetingId": meeting_id, "title": "Budget plan, renamed"})[0], "ok")
        self.assertEqual(s.invoke("api_save_meeting_summary", {"meetingId": meeting_id, "summary": {"markdown": "# Summary\n\nThe budget grows."}})[0], "ok")
        self.assertEqual(s.invoke("set_manual_dnd", {"enabled": True})[0], "ok")

        calls = read_calls(self.log)
        # SQLite keeps its own order for the database's files.
        calls = [c for c in calls if not os.path.basename(c[2] or c[1]).startswith("meeting_minutes")]
        areas = (meeting + "/", os.path.join(self.home, "config", "brisel") + "/", rs.data_folder(self.home) + "/")
        renamed = {os.path.basename(t) for kind, _, t in calls if kind == "R" and t.startswith(areas)}
        # The files the run must have put in place, so the checks below are about them.
        for name in ("audio_chunk_000.mp4", "audio.mp4", ".merged.json", "metadata.json", "transcripts.json", "meeting.md"):
            self.assertIn(name, renamed)
        self.assertTrue(any(t.startswith(areas[1]) for kind, _, t in calls if kind == "R"), "no settings file was put in place")
        self.assertEqual(unsafe_renames(calls, areas), [])
        removed = [p for kind, p, _ in calls if kind == "U" and "/.checkpoints/audio_chunk_" in p]
        self.assertTrue(any(p.endswith(".wav") for p in removed) and any(p.endswith(".mp4") for p in removed), removed)
        self.assertEqual(unsafe_removals(calls, meeting), [])


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
