// The erasure of one meeting in the database: placeholders and their numbers, the lines the
// removeLines mode takes, when an outcome counts as blanked, deletion, and all-or-nothing.
#include "settings/privacy/erasure_session.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"

namespace {
namespace erasure_session_test {

using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using database::row_test::ok;

// m1: Anna (two voices) among Speaker 1 and Speaker 3; her phone voice only through an edit; a line
// of hers moved to Bob, a line of Bob's moved to her; an outcome and a chunk.
// m2: Anna only named. m3: Anna's line, no outcome row.
constexpr std::string_view kSessionFixture = R"sql(
INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES
  ('spk-anna', 'Anna', 't', 't'), ('spk-anna-phone', 'Anna (phone)', 't', 't'),
  ('spk-1', 'Speaker 1', 't', 't'), ('spk-3', 'Speaker 3', 't', 't'), ('spk-bob', 'Bob', 't', 't');
INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES
  ('m1', 'Sync', '2026-05-01T10:00:00+00:00', 't', '/r/m1'), ('m2', 'Anna review', '2026-05-02T10:00:00+00:00', 't', NULL),
  ('m3', 'Chat', '2026-05-03T10:00:00+00:00', 't', NULL);
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
  ('a', 'm1', 'Anna speaking', '0', 1.0, 'spk-anna'),
  ('b', 'm1', 'Moved away', '0', 2.0, 'spk-anna'),
  ('c', 'm1', 'Moved to her', '0', 3.0, 'spk-bob'),
  ('d', 'm1', 'One', '0', 4.0, 'spk-1'),
  ('e', 'm1', 'Three', '0', 5.0, 'spk-3'),
  ('f', 'm1', 'Phone line', '0', NULL, 'spk-bob'),
  ('g', 'm2', 'Ask Anna', '0', 1.0, 'spk-bob'),
  ('h', 'm3', 'Hi', '0', 1.0, 'spk-anna');
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
  ('m1', 'b', NULL, 'spk-bob', 't'), ('m1', 'c', 'Moved to her, edited', 'spk-anna', 't'), ('m1', 'f', NULL, 'spk-anna-phone', 't');
INSERT INTO quotes (id, meeting_id, line_id, start_seconds, end_seconds, speaker_name, text, created_at) VALUES
  ('q1', 'm1', 'c', 3, 4, 'Bob', 'Moved', 't'), ('q2', 'm1', 'd', 4, 5, 'One', 'One', 't');
INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, result_backup, result_backup_timestamp) VALUES
  ('m1', 'completed', 't', 't', '{"markdown":"x"}', '{"markdown":"y"}', 't'), ('m2', 'completed', 't', 't', '{"markdown":"Anna did"}', NULL, NULL);
INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) VALUES
  ('m1', 'Sync', 'all of it', 'ollama', 'm', 't'), ('m3', 'Chat', 'Hi', 'ollama', 'm', 't');
INSERT INTO erasure_receipts (id, applied_at, mode) VALUES ('r', 't', 'removeLines'), ('r0', 't', 'replace');
)sql";

class SessionErasure : public database::row_test::RowFixture {
 protected:
  const Needle anna = *Needle::create("Anna");
  const IdSet speakers{"spk-anna", "spk-anna-phone"};

  void SetUp() override {
    RowFixture::SetUp();
    exec(kSessionFixture);
  }
  MeetingRow meeting(std::string_view id) {
    auto c = ok(pool().acquire());
    for (auto& m : ok(load_meetings(*c))) {
      if (m.id == id) return m;
    }
    throw std::runtime_error("no meeting");
  }
  SessionChange apply(std::string_view id, ErasureMode mode) {
    auto c = ok(pool().acquire());
    return ok(apply_session(*c, meeting(id), anna, speakers, mode, "r"));
  }
  std::string text(std::string_view sql) {
    return ok(read_one<std::string>(sql, {}, +[](const database::Row& r) -> database::DbResult<std::string> {
      auto v = r.optional_text("v");
      if (!v) return std::unexpected(v.error());
      return v->value_or("NULL");
    }));
  }
  std::int64_t count(std::string_view sql) { return ok(read_one<std::int64_t>(sql, {}, +[](const database::Row& r) { return r.integer("n"); })); }
  // "line=speaker name" for each line of the meeting, in start order, through edits.
  std::string speakers_of(std::string_view meeting_id) {
    auto c = ok(pool().acquire());
    std::string out;
    for (const auto& line : ok(load_lines(*c, meeting_id))) {
      const std::string id = *line.effective_speaker();
      out += line.id + "=" + text("SELECT display_name AS v FROM speakers WHERE id = '" + id + "'") + " ";
    }
    return out;
  }
};

TEST_F(SessionErasure, ReplaceGivesEachMatchedSpeakerTheNextFreePlaceholder) {
  const auto change = apply("m1", ErasureMode::Replace);
  EXPECT_EQ(change.lines_removed, 0);
  EXPECT_FALSE(change.outcome_blanked);
  // The union query gives spk-anna before spk-anna-phone: Speaker 2, then Speaker 4.
  EXPECT_EQ(speakers_of("m1"), "f=Speaker 4 a=Speaker 2 b=Bob c=Speaker 2 d=Speaker 1 e=Speaker 3 ");
  // The edit-only voice moved too, on the edit; the line keeps its own speaker.
  EXPECT_EQ(text("SELECT speaker_id AS v FROM transcripts WHERE id = 'f'"), "spk-bob");
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts t JOIN speakers s ON s.id = t.speaker_id WHERE t.id = 'b' AND s.display_name = 'Speaker 2'"), 1);
  // Every placeholder is a new row: m3 gets its own Speaker 1.
  apply("m3", ErasureMode::Replace);
  EXPECT_EQ(speakers_of("m3"), "h=Speaker 1 ");
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id LIKE 'speaker-%' AND id != 'speaker-me' AND voiceprint IS NULL AND "
                  "embedding_model IS NULL AND created_at = updated_at AND length(id) = 44"),
            3);
  EXPECT_EQ(text("SELECT mode || ' ' || lines_removed || ' ' || mentions_replaced || ' ' || held AS v FROM meeting_erasures WHERE meeting_id = 'm1'"),
            "replace 0 1 0");  // "Anna speaking"
  EXPECT_EQ(text("SELECT group_concat(meeting_id) AS v FROM erasure_pending_folders"), "m1");
}

TEST_F(SessionErasure, RemoveLinesTakesTheLinesWhoseCurrentSpeakerIsThePerson) {
  const auto change = apply("m1", ErasureMode::RemoveLines);
  EXPECT_EQ(change.lines_removed, 3);
  ASSERT_EQ(change.removed_lines.size(), 3u);
  // In start order (no start first); the text as stored, not the edit's.
  EXPECT_EQ(change.removed_lines[0].text, "Phone line");
  EXPECT_EQ(change.removed_lines[0].audio_start_time, std::nullopt);
  EXPECT_EQ(change.removed_lines[1].text, "Anna speaking");
  EXPECT_EQ(change.removed_lines[2].text, "Moved to her");
  EXPECT_EQ(change.removed_lines[2].audio_start_time, 3.0);
  EXPECT_TRUE(change.outcome_blanked);
  EXPECT_EQ(speakers_of("m1"), "b=Bob d=Speaker 1 e=Speaker 3 ");
  // The line moved away keeps its place; its own speaker is now a placeholder.
  EXPECT_EQ(text("SELECT s.display_name AS v FROM transcripts t JOIN speakers s ON s.id = t.speaker_id WHERE t.id = 'b'"), "Speaker 2");
  EXPECT_EQ(text("SELECT group_concat(id) AS v FROM quotes"), "q2");
  EXPECT_EQ(text("SELECT group_concat(line_id) AS v FROM transcript_edits"), "b");
  EXPECT_EQ(text("SELECT status || '|' || error || '|' || ifnull(result, '-') || ifnull(result_backup, '-') || ifnull(result_backup_timestamp, '-') "
                 "AS v FROM summary_processes WHERE meeting_id = 'm1'"),
            "failed|" + std::string(kBlankedNote) + "|---");
  EXPECT_EQ(text("SELECT transcript_text AS v FROM transcript_chunks WHERE meeting_id = 'm1'"), "");

  // Only named: nothing removed, the outcome scrubbed in place and not blanked.
  const auto named = apply("m2", ErasureMode::RemoveLines);
  EXPECT_EQ(named.lines_removed, 0);
  EXPECT_EQ(named.mentions_replaced, 3);  // title, line, outcome
  EXPECT_FALSE(named.outcome_blanked);
  EXPECT_EQ(text("SELECT status || result AS v FROM summary_processes WHERE meeting_id = 'm2'"), R"(completed{"markdown":"[removed] did"})");
  // Lines removed but no outcome row: not blanked, the chunk emptied all the same.
  const auto bare = apply("m3", ErasureMode::RemoveLines);
  EXPECT_EQ(bare.lines_removed, 1);
  EXPECT_FALSE(bare.outcome_blanked);
  EXPECT_EQ(text("SELECT transcript_text AS v FROM transcript_chunks WHERE meeting_id = 'm3'"), "");
}

// An outcome attempt still pending read the lines before the erasure: it is ended with the
// meeting's erasure, so that its write-back, guarded by the attempt, changes nothing later.
TEST_F(SessionErasure, AnAttemptUnderWayIsEndedWithTheMeeting) {
  exec("UPDATE summary_processes SET status = 'PENDING', start_time = '2026-05-01T10:00:00+00:00' WHERE meeting_id = 'm2'");
  const auto change = apply("m2", ErasureMode::Replace);
  EXPECT_TRUE(change.attempt_ended);
  EXPECT_EQ(text("SELECT status || ' ' || error AS v FROM summary_processes WHERE meeting_id = 'm2'"),
            "cancelled " + std::string(kStoppedNote));
  EXPECT_FALSE(apply("m1", ErasureMode::Replace).attempt_ended);  // a completed outcome is left as it is
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm1'"), "completed");
}

TEST_F(SessionErasure, AFailingLastStatementLeavesNoTrace) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meeting_erasures BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto speakers_before = count("SELECT count(*) AS n FROM speakers");
  auto c = ok(pool().acquire());
  auto change = apply_session(*c, meeting("m1"), anna, speakers, ErasureMode::RemoveLines, "r");
  ASSERT_FALSE(change);
  EXPECT_NE(change.error().display().find("refused"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers"), speakers_before);
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = 'm1'"), 6);
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm1'"), "completed");
  EXPECT_EQ(count("SELECT count(*) AS n FROM erasure_pending_folders"), 0);
}

TEST_F(SessionErasure, DeletionTakesEveryRowOfTheMeetingAndDeliveriesNamingIt) {
  exec(R"sql(
    INSERT INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode) VALUES ('m1', 'r0', 't', 'replace');
    INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'https://hook.example', 's', '[]', 't', 't');
    INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, payload_hash, created_at, updated_at, meeting_id) VALUES
      ('d1', 'w', 'x', '{}', 'h', 't', 't', 'm1'), ('d2', 'w', 'x', '{"meeting_id":"m1"}', 'h', 't', 't', 'm2'),
      ('d3', 'w', 'x', '{"meeting_id": "m1"}', 'h', 't', 't', 'm2');
  )sql");
  auto c = ok(pool().acquire());
  ok(delete_session_rows(*c, "m1"));
  for (auto table : {"quotes", "transcript_edits", "transcript_chunks", "summary_processes", "transcripts", "meeting_erasures"}) {
    EXPECT_EQ(count("SELECT count(*) AS n FROM " + std::string(table) + " WHERE meeting_id = 'm1'"), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings WHERE id = 'm1'"), 0);
  EXPECT_EQ(text("SELECT group_concat(id) AS v FROM webhook_deliveries"), "d3");
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id = 'spk-anna'"), 1);
}

}  // namespace erasure_session_test
}  // namespace
