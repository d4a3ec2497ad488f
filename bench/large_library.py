"""A library of many meetings written straight into a database that has every migration applied (the
e2e fixture program makes it): `meetings` meetings of `lines` lines each, a minute apart, the
newest a minute ago (so none is folded away under an old month). One line in eleven says "budget", the common word the search figures use;
one line of the oldest meeting says "kickoff", a word the search must read the whole library back for; every line is a plausible sentence
of about 90 bytes, so the scan reads what a real library holds."""

import datetime
import sqlite3

COMMON_WORD = "budget"
OLDEST_WORD = "kickoff"
WORDS = ("we", "agreed", "the", "plan", "for", "next", "week", "and", "Ann", "sends", "notes", "about", "room", "sheet",
         "call", "client", "review", "draft", "timeline", "before", "Friday", "team", "numbers", "look", "fine")


def line_text(meeting, line):
    words = [WORDS[(meeting * 7 + line * 3 + k * 5) % len(WORDS)] for k in range(14)]
    if line % 11 == 0:
        words[5] = COMMON_WORD
    if meeting == 0 and line == 1:
        words[6] = OLDEST_WORD
    return " ".join(words).capitalize() + "."


def fill(db_path, meetings, lines):
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) - datetime.timedelta(minutes=meetings)
    with sqlite3.connect(db_path) as db:
        db.execute("PRAGMA journal_mode=WAL")
        for m in range(meetings):
            at = (start + datetime.timedelta(minutes=m)).isoformat()
            mid = f"meeting-{m:08d}"
            db.execute("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?)",
                       (mid, f"Meeting {m}", at, at, at, at))
            db.executemany(
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                ((f"transcript-{m:08d}-{n:04d}", mid, line_text(m, n), at, n * 4.0, n * 4.0 + 3.5, 3.5) for n in range(lines)))
