"""What a power cut would leave of a recording, read from the order of the program's own calls: a
library preloaded into brisel and every program it starts (fixture_sync_order.cpp) notes each flush
to the disk, rename and removal. Over a recording past its first 30 s checkpoint, Done, a title and
a summary saved, and a notification setting changed, every file put in place by a rename in the
home's folders was flushed before the rename and its folder after it, and no checkpoint, the only
copy of its audio, was removed before what replaces it was on the disk with its name."""

import glob
import os
import sys
import time
import unittest

import recording_support as rs
from harness import until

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
