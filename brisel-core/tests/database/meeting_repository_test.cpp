// One meeting at a time: reading it with its lines and speakers' names, its separation status,
// replacing line texts, and deleting it with what hangs on it.

#include "database/repositories/meeting.h"

#include <gtest/gtest.h>

#include "database/repositories/speaker_embeddings.h"
#include "database/repositories/transcripts.h"
#include "log/log.h"
#include "row_fixture.h"

namespace {
namespace meeting_repository_test {

using namespace brisel_core::database;
using repositories::meeting::MeetingsRepository;
using repositories::transcripts::TranscriptsRepository;
using row_test::ok;

// Each test starts from a database with two meetings, meeting-1 and meeting-2, and one named
// speaker, Ann, who has no lines yet. Tests add their own rows through add_line or raw SQL, call
// the repositories' static methods on the shared pool, then check the returned value, the table
// contents through count, or the messages gathered in logged. SetUp points the log sink at this
// object, so TearDown has to detach it before the object goes away.
class MeetingRepository : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    brisel_core::log::init("info");
    // The message arrives as a view, so emplace_back builds an owned string from it that stays
    // readable after the log call returns.
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
    add_meeting("meeting-1");
    add_meeting("meeting-2");
    exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES "
         "('speaker-ann', 'Ann', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  }
  // The sink captured this fixture's pointer; left in place, a later log call would append to a
  // vector that no longer exists.
  void TearDown() override { brisel_core::log::set_sink({}); }

  // The start is a Value rather than a number so that a test can pass Null{} for a line without a
  // time. The end time stays NULL, and the text follows from the id: t1 reads "text of t1".
  void add_line(std::string_view id, std::string_view meeting, Value start, Value speaker = Null{}) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) "
        "VALUES (?, ?, ?, '00:00', ?, NULL, ?)",
        {id, meeting, std::string("text of ") + std::string(id), start, speaker});
  }
  // The query has to name its result n, because the row reader fetches the column by that name.
  std::int64_t count(std::string_view sql) {
    return ok(read_one<std::int64_t>(sql, {}, +[](const Row& r) { return r.integer("n"); }));
  }

  // Message texts in order of arrival, without level or source, so tests can compare the whole
  // list or its size.
  std::vector<std::string> logged;
};

TEST_F(MeetingRepository, BlankAndUntrimmedIdsAreRefusedOrMissed) {
  // Blank covers whitespace as well as the empty string, tabs and newlines included.
  for (std::string_view id : {"", "   ", "\t\n"}) {
    EXPECT_EQ(MeetingsRepository::get_meeting(pool(), id).error().display(), "encountered unexpected or invalid data: meeting_id cannot be empty");
    EXPECT_EQ(MeetingsRepository::get_meeting_metadata(pool(), id).error().display(),
              "encountered unexpected or invalid data: meeting_id cannot be empty");
  }
  // The id is looked up exactly as given.
  EXPECT_EQ(MeetingsRepository::get_meeting(pool(), " meeting-1").error().display(),
            "no rows returned by a query that expected to return at least one row");
  // The two readers differ on an id that matches nothing: get_meeting reports an error, while the
  // metadata reader succeeds with nullopt.
  EXPECT_EQ(ok(MeetingsRepository::get_meeting_metadata(pool(), "meeting-1 ")), std::nullopt);
  // The line reader has no blank check that fails: a blank id simply matches no lines.
  EXPECT_TRUE(ok(MeetingsRepository::get_all_meeting_transcripts(pool(), "   ")).empty());
  // Setting the status of a meeting that does not exist counts as success, so callers cannot use
  // the result to learn whether the meeting is there.
  ok(MeetingsRepository::set_diarization_status(pool(), "meeting-none", "completed"));
  // No statement reached the database for the blank ids: a closed pool does not change the answer.
  pool().close();
  EXPECT_EQ(MeetingsRepository::get_meeting(pool(), " ").error().display(), "encountered unexpected or invalid data: meeting_id cannot be empty");
}

TEST_F(MeetingRepository, AMeetingWithItsLinesAndTheirSpeakersNames) {
  add_line("t1", "meeting-1", 2.5, "speaker-ann");
  {
    // A line whose speaker the table does not have (an older database, foreign keys off).
    auto conn = ok(pool().acquire());
    // With enforcement on, SQLite would reject the reference to speaker-gone.
    ok(conn->execute_script("PRAGMA foreign_keys = OFF"));
    ok(conn->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) "
                     "VALUES ('t2', 'meeting-1', 'text of t2', '00:00', 'speaker-gone')"));
    // The setting belongs to the connection, not the database, so it is restored before another
    // user of the pool can get this connection with enforcement off.
    ok(conn->execute_script("PRAGMA foreign_keys = ON"));
  }
  add_line("t3", "meeting-1", 0.5);
  add_line("t4", "meeting-1", 9.0, "speaker-ann");
  const auto details = ok(MeetingsRepository::get_meeting(pool(), "meeting-1"));
  EXPECT_EQ(details.id, "meeting-1");
  EXPECT_EQ(details.created_at, "2026-07-20T10:00:00+00:00");
  ASSERT_EQ(details.transcripts.size(), 4u);
  for (const auto& line : details.transcripts) {
    // t1 and t4 get the name Ann. t2 has a speaker id without a matching row and t3 has no speaker
    // id; both end up with no name, and neither drops out of the result.
    if (line.speaker_id == "speaker-ann") EXPECT_EQ(line.speaker_name, "Ann") << line.id;
    else EXPECT_EQ(line.speaker_name, std::nullopt) << line.id;
  }
  std::string json = details.to_json();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that also fixes the order of the keys.
  EXPECT_EQ(json.rfind(R"({"id":"meeting-1","title":"Weekly","created_at":"2026-07-20T10:00:00+00:00","updated_at":"2026-07-20T10:00:00+00:00","transcripts":[)", 0), 0u)
      << json;
  // Missing values are written as null instead of being left out, and the unknown speaker's id is
  // kept beside its null name.
  EXPECT_NE(json.find(R"({"id":"t2","text":"text of t2","timestamp":"00:00","audio_start_time":null,"audio_end_time":null,"duration":null,"speaker_id":"speaker-gone","speaker_name":null})"),
            std::string::npos)
      << json;

  // In time order for the line reader, lines without a start first.
  std::vector<std::string> order;
  for (const auto& t : ok(MeetingsRepository::get_all_meeting_transcripts(pool(), "meeting-1"))) order.push_back(t.id);
  // The rows went in as t1, t2, t3, t4 with starts 2.5, none, 0.5 and 9.0, so insertion order
  // cannot pass for time order.
  EXPECT_EQ(order, (std::vector<std::string>{"t2", "t3", "t1", "t4"}));

  // Without lines: an empty list, and no speaker lookup.
  const auto empty = ok(MeetingsRepository::get_meeting(pool(), "meeting-2"));
  EXPECT_TRUE(empty.transcripts.empty());
  // The expected ending is 17 characters long, closing brace included.
  EXPECT_EQ(empty.to_json().substr(empty.to_json().size() - 17), R"("transcripts":[]})");
}

TEST_F(MeetingRepository, AnUnreadableSpeakerTableCostsOnlyTheNames) {
  add_line("t1", "meeting-1", 1.0, "speaker-ann");
  // A speaker row whose time does not read fails the whole lookup.
  exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('speaker-bad', 'Bad', 'soon', 'soon')");
  // This line draws the unreadable row into the lookup for meeting-1.
  add_line("t2", "meeting-1", 2.0, "speaker-bad");
  const auto details = ok(MeetingsRepository::get_meeting(pool(), "meeting-1"));
  ASSERT_EQ(details.transcripts.size(), 2u);
  // Ann's own row is fine, yet her line loses its name too, because names come from one lookup
  // that succeeds or fails as a whole.
  EXPECT_EQ(details.transcripts[0].speaker_name, std::nullopt);
  EXPECT_EQ(details.transcripts[1].speaker_name, std::nullopt);
  // The failure is reported once for the meeting, not once per line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Failed to fetch speakers for meeting meeting-1: ", 0), 0u) << logged[0];
}

TEST_F(MeetingRepository, TheDiarizationStatusIsStoredAsGiven) {
  auto meeting = ok(MeetingsRepository::get_meeting_metadata(pool(), "meeting-1"));
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->diarization_status, "pending");
  // The last value shows that the status is not checked against a list of known states.
  for (const char* status : {"running", "completed", "anything at all"}) {
    ok(MeetingsRepository::set_diarization_status(pool(), "meeting-1", status));
    EXPECT_EQ(ok(MeetingsRepository::get_meeting_metadata(pool(), "meeting-1"))->diarization_status, status);
  }
}

TEST_F(MeetingRepository, DeletingTakesEverythingOfTheMeetingAndPurgesUnnamedVoices) {
  add_line("t1", "meeting-1", 1.0);
  // One row for meeting-1 goes into each dependent table. The sample is dated 2099, so its removal
  // cannot be put down to age.
  exec("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('meeting-1', 'x', 'm', 'n', 'now');"
       "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('meeting-1', 'completed', 'now', 'now');"
       "INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('hook', 'http://h', '', '[]', 'now', 'now');"
       "INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) "
       "  VALUES ('d1', 'hook', 'outcome.created', '{}', 'now', 'now', 'meeting-1');"
       "INSERT INTO transcript_edits (meeting_id, line_id, text, created_at) VALUES ('meeting-1', 't1', 'fixed', 'now');"
       "INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES "
       "  ('speaker-3', 'Speaker 3', X'0000803f', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00');"
       "INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) "
       "  VALUES ('e1', 'speaker-3', 'meeting-1', X'00', 'm', '2099-01-01T00:00:00+00:00');");
  // A line of the other meeting, which must survive the deletion.
  add_line("t9", "meeting-2", 1.0);

  EXPECT_TRUE(ok(MeetingsRepository::delete_meeting(pool(), "meeting-1")));
  // The tables are counted without a meeting filter, which works because they held rows of
  // meeting-1 alone.
  for (const char* table : {"transcript_chunks", "summary_processes", "webhook_deliveries", "transcript_edits"}) {
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM " + std::string(table)), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings"), 1);
  // The search's index holds no piece of the deleted lines: it is merged already, so merging it
  // again changes none of its blocks (a removed line's pieces stay in an unmerged segment).
  const auto blocks = [this] {
    // Joining the id and hex of the index's stored blocks gives one string that differs if a block
    // is added, dropped or rewritten.
    return ok(read_one<std::string>("SELECT group_concat(id || ':' || hex(block)) AS b FROM transcripts_text_data", {},
                                    +[](const Row& r) { return r.text("b"); }));
  };
  const std::string merged = blocks();
  // In FTS5, inserting into the column named after the table issues a command; 'optimize' merges
  // the index segments and adds no row.
  exec("INSERT INTO transcripts_text (transcripts_text) VALUES ('optimize')");
  EXPECT_EQ(blocks(), merged);
  // The sample lost its meeting and, belonging to an unnamed speaker, went with the purge.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0);
  // The purge clears the voiceprint but keeps the speaker's row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id = 'speaker-3' AND voiceprint IS NULL"), 1);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Successfully deleted meeting meeting-1 and all associated data"), logged.end());

  // Emptied so that the comparison below sees just what the second deletion logs.
  logged.clear();
  // Deleting a meeting that is already gone is a normal result, false, and not an error.
  EXPECT_FALSE(ok(MeetingsRepository::delete_meeting(pool(), "meeting-1")));
  EXPECT_EQ(logged, (std::vector<std::string>{"Meeting meeting-1 not found for deletion"})) << "no purge runs";
}

TEST_F(MeetingRepository, ReplacingLineTextsIsAllOrNothing) {
  add_line("t1", "meeting-1", 1.0);
  add_line("t2", "meeting-1", 2.0);
  add_line("t3", "meeting-1", 3.0);
  add_line("t4", "meeting-2", 1.0);
  // Three of the four lines belong to meeting-1, interleaved with one of meeting-2, yet each
  // meeting is returned once.
  EXPECT_EQ(ok(TranscriptsRepository::update_transcript_texts(pool(), {{"t1", "one"}, {"t4", "four"}, {"t2", "two"}, {"t3", "three"}})),
            (std::vector<std::string>{"meeting-1", "meeting-2"}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE transcript IN ('one', 'two', 'three', 'four')"), 4);

  // The valid line stands before the missing one, so an update applied line by line without a
  // rollback would leave "changed" behind.
  auto failed = TranscriptsRepository::update_transcript_texts(pool(), {{"t1", "changed"}, {"t-missing", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "encountered unexpected or invalid data: No transcript segment found with id t-missing");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE transcript = 'one'"), 1) << "the first line is as it was";
}

TEST_F(MeetingRepository, PagesPassLimitAndOffsetToSqliteAndCountEverything) {
  // Both seeded meetings share a creation time; moving meeting-2 back a day gives the newest-first
  // order a definite end.
  run("UPDATE meetings SET created_at = '2026-07-19T10:00:00+00:00' WHERE id = 'meeting-2'");
  // The new meetings are created on the 23rd, 24th and 25th, making the full order 5, 4, 3, 1, 2.
  for (int i = 3; i <= 5; ++i) {
    run("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, 'Later', ?, ?)",
        {"meeting-" + std::to_string(i), "2026-07-2" + std::to_string(i) + "T10:00:00+00:00", "2026-07-20T10:00:00+00:00"});
  }
  auto ids = [](const auto& page) {
    std::vector<std::string> out;
    for (const auto& m : page.items) out.push_back(m.id);
    return out;
  };
  struct Case {
    std::int64_t limit, offset;
    std::vector<std::string> ids;
  };
  // SQLite reads a negative limit as no limit and a negative offset as zero. So -1 with offset 3
  // skips 5, 4 and 3 and returns the rest, and 1 with offset -3 returns just the newest.
  for (const Case& c : std::vector<Case>{{2, 0, {"meeting-5", "meeting-4"}},
                                         {2, 2, {"meeting-3", "meeting-1"}},
                                         {0, 0, {}},
                                         {-1, 3, {"meeting-1", "meeting-2"}},
                                         {1, -3, {"meeting-5"}},
                                         {10, 1000, {}}}) {
    auto page = ok(MeetingsRepository::get_meetings_paginated(pool(), c.limit, c.offset));
    EXPECT_EQ(ids(page), c.ids) << c.limit << " " << c.offset;
    // The total ignores the page bounds, so it stays 5 even for a zero limit or an offset past the
    // end.
    EXPECT_EQ(page.total, 5);
  }

  add_line("t-late", "meeting-1", 9.0);
  add_line("t-none", "meeting-1", Null{});
  add_line("t-early", "meeting-1", 1.0);
  // Its start of 0.0 would put this line ahead of t-early if lines of other meetings leaked into
  // the page.
  add_line("t-other", "meeting-2", 0.0);
  auto lines = ok(MeetingsRepository::get_meeting_transcripts_paginated(pool(), "meeting-1", 2, 0));
  ASSERT_EQ(lines.items.size(), 2u);
  EXPECT_EQ(lines.items[0].id, "t-none") << "lines without a start time come first";
  EXPECT_EQ(lines.items[1].id, "t-early");
  // t-late falls outside the page of two but is still counted.
  EXPECT_EQ(lines.total, 3);
  // An unknown meeting gives an empty total, whereas a blank id is refused.
  EXPECT_EQ(ok(MeetingsRepository::get_meeting_transcripts_paginated(pool(), "meeting-9", -1, 0)).total, 0);
  EXPECT_EQ(MeetingsRepository::get_meeting_transcripts_paginated(pool(), " ", 50, 0).error().display(),
            "encountered unexpected or invalid data: meeting_id cannot be empty");
}

}  // namespace meeting_repository_test
}  // namespace
