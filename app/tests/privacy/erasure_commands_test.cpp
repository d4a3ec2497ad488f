// The privacy page's erasure search and receipt list, called by name as the pages call them, on a
// real database holding a handful of meetings that name Anna in different ways.
#include "privacy/erasure.h"

#include <gtest/gtest.h>

#include "audio/import/import.h"
#include "audio/recording/recording_commands.h"
#include "database/manager.h"
#include "settings/privacy/erasure_run.h"
#include "database/state.h"
#include "support/command_harness.h"

namespace {

using nlohmann::json;

// speaker-me is called Anna too, but is never the person. Anna's voices: one with a print and
// samples, one with samples only, one with neither; Annabel is someone else.
constexpr std::string_view kPeople = R"sql(
UPDATE speakers SET display_name = 'Anna', voiceprint = X'01' WHERE id = 'speaker-me';
INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES
  ('spk-anna', 'Anna', X'0102', 't', 't'), ('spk-anna-phone', 'Anna (phone)', NULL, 't', 't'),
  ('spk-anna-old', 'anna', NULL, 't', 't'), ('spk-bob', 'Bob', NULL, 't', 't'), ('spk-annabel', 'Annabel', X'03', 't', 't');
INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES
  ('e1', 'spk-anna', X'00', 'x', 't'), ('e2', 'spk-anna', X'00', 'x', 't'), ('e3', 'spk-anna-phone', X'00', 'x', 't'),
  ('e4', 'spk-annabel', X'00', 'x', 't');
INSERT INTO dictionary (id, term, misheard, source, first_seen, last_seen) VALUES
  ('v1', 'Anna', 'Anna', 'user', 't', 't'), ('v2', 'Hannah', 'anna', 'user', 't', 't'), ('v3', 'Annabel', NULL, 'user', 't', 't');
INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'Anna told Anna', 't'), ('x2', 'nobody', 't');
)sql";

// m1: Anna's own line (its name not a mention), Bob naming her, a line moved to her.
// m2: the title and speaker-me's line name her. m3 (held): her line, and one moved away from her.
// m4: only its folder names her, started as m3 but created later. m5: only a line moved away from
// her. m6: no readable time at all. m7: nothing of her.
constexpr std::string_view kMeetings = R"sql(
INSERT INTO meetings (id, title, created_at, updated_at, started_at, folder_path, held_at) VALUES
  ('m1', 'Weekly sync', '2026-05-01T09:00:00+00:00', 't', '2026-05-01 10:00:00+02:00', NULL, NULL),
  ('m2', 'Anna''s review', '2026-05-02 09:00:00', 't', NULL, NULL, NULL),
  ('m3', 'Planning', '2026-05-03T09:00:00+00:00', 't', ' 2026-05-03T07:00:00Z ', NULL, '2026-06-01T00:00:00+00:00'),
  ('m4', 'Interview', '2026-05-04T09:00:00+00:00', 't', '2026-05-03 07:00:00', '/recordings/Anna interview/', NULL),
  ('m5', 'Retro', '2026-04-30T09:00:00+00:00', 't', 'soon', NULL, NULL),
  ('m6', 'Old import', 'last spring', 't', 'later', NULL, NULL),
  ('m7', 'Nothing', '2026-05-05T09:00:00+00:00', 't', NULL, '/recordings/Annabel', NULL);
INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES
  ('l1a', 'm1', 'I am Anna, hello', '0', 1.0, 'spk-anna'),
  ('l1b', 'm1', 'Hi Anna', '0', 2.0, 'spk-bob'),
  ('l1c', 'm1', 'Budget', '0', 3.0, 'spk-bob'),
  ('l1d', 'm1', 'Me here', '0', 4.0, 'speaker-me'),
  ('l2a', 'm2', 'Anna should see this', '0', 1.0, 'speaker-me'),
  ('l3a', 'm3', 'Let us plan', '0', 1.0, 'spk-anna-phone'),
  ('l3b', 'm3', 'Not me', '0', 2.0, 'spk-anna'),
  ('l5a', 'm5', 'Fine', '0', 1.0, 'spk-anna-old'),
  ('l6a', 'm6', 'Anna was there', '0', 1.0, 'spk-bob'),
  ('l7a', 'm7', 'Annabel spoke', '0', 1.0, 'spk-annabel');
INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
  ('m1', 'l1a', 'I am Anna, hello again', NULL, 't'),
  ('m1', 'l1c', NULL, 'spk-anna', 't'),
  ('m3', 'l3b', NULL, 'spk-bob', 't'),
  ('m5', 'l5a', NULL, 'spk-bob', 't');
)sql";

class ErasureCommands : public ::testing::Test {
 protected:
  app_lib::test_support::CommandHarness h;

  void open_database() { ASSERT_TRUE(h.open_database()); }
  void exec(std::string_view sql) {
    auto conn = h.app().state().get<app_lib::state::AppState>()->pool()->acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_script(sql);
    ASSERT_TRUE(done) << done.error().display();
  }

  // The answer as the pages see it: the value, or ["err", text].
  json call(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    return reply ? *reply : json{"err", reply.error()};
  }
  json search(std::string_view query) { return call("api_erasure_search", {{"query", query}}); }
};

// A recording or an import becomes a meeting only when it ends: the run cannot include it, so it
// refuses until then, before anything is written.
TEST_F(ErasureCommands, ARunWaitsForARecordingOrAnImportInProgress) {
  open_database();
  for (auto* running : {&app_lib::audio::recording_commands::running_flags(h.app()).recording, &app_lib::audio::import::import_slot(h.app()).in_progress}) {
    running->store(true);
    EXPECT_EQ(call("api_erasure_apply", {{"query", "Anna"}, {"mode", "deleteSessions"}}),
              (json{"err", "Wait until the recording or import in progress ends."}));
    running->store(false);
  }
  EXPECT_EQ(call("api_list_erasure_receipts"), json::array()) << "no receipt was written";
}

// The reverse: while a run (an erasure or delete-everything) holds the lock, nothing that would
// make a meeting behind its back may start.
TEST_F(ErasureCommands, WhileARunIsUnderWayNoImportOrRecordingStarts) {
  open_database();
  const json refused{"err", "Wait until the erasure or deletion in progress ends."};
  {
    auto run = brisel_core::settings::privacy::erasure::RUNNING.lock();
    EXPECT_EQ(call("start_import_audio_command", {{"sourcePath", "/nonexistent/call.wav"}, {"title", "Call"}}), refused);
    EXPECT_EQ(call("start_recording"), (json{"err", "Failed to start recording: " + refused[1].get<std::string>()}));
  }
  EXPECT_FALSE(app_lib::audio::import::import_slot(h.app()).in_progress.load());
  EXPECT_FALSE(app_lib::audio::recording_commands::running_flags(h.app()).recording.load());
}

TEST_F(ErasureCommands, BothWaitForTheDatabase) {
  for (auto name : {"api_erasure_search", "api_list_erasure_receipts"}) {
    const auto reply = call(name, {{"query", "Anna"}});
    ASSERT_TRUE(reply.is_array()) << name;
    EXPECT_NE(reply[1].get<std::string>().find("is not managed"), std::string::npos) << name << ": " << reply;
  }
}

TEST_F(ErasureCommands, FindsEveryMeetingThatNamesThePersonLatestStartFirst) {
  open_database();
  exec(kPeople);
  exec(kMeetings);
  const json expected = json::parse(R"({
    "query": "Anna",
    "matches": [
      {"meetingId":"m4","title":"Interview","startedAt":"2026-05-03T07:00:00+00:00","lineCount":0,"mentionCount":0,"held":false},
      {"meetingId":"m3","title":"Planning","startedAt":"2026-05-03T07:00:00+00:00","lineCount":1,"mentionCount":0,"held":true},
      {"meetingId":"m2","title":"Anna's review","startedAt":"2026-05-02T09:00:00+00:00","lineCount":0,"mentionCount":2,"held":false},
      {"meetingId":"m1","title":"Weekly sync","startedAt":"2026-05-01T08:00:00+00:00","lineCount":2,"mentionCount":1,"held":false},
      {"meetingId":"m5","title":"Retro","startedAt":"2026-04-30T09:00:00+00:00","lineCount":0,"mentionCount":0,"held":false},
      {"meetingId":"m6","title":"Old import","startedAt":"last spring","lineCount":0,"mentionCount":1,"held":false}
    ],
    "totalLines": 3,
    "voicePrints": 2,
    "otherMentions": 4
  })");
  EXPECT_EQ(search(" \t Anna\n"), expected);
  // The whole name, trimmed, with its inner white space as typed; nobody is called that.
  EXPECT_EQ(search("  Anna   Smith\n"),
            json::parse(R"({"query":"Anna   Smith","matches":[],"totalLines":0,"voicePrints":0,"otherMentions":0})"));
  // The search wrote nothing.
  EXPECT_EQ(search("anna"), [&] {
    json again = expected;
    again["query"] = "anna";
    return again;
  }());
}

TEST_F(ErasureCommands, TooShortTextsAreRefusedBeforeTheDatabaseIsAsked) {
  open_database();
  exec("DROP TABLE speakers");  // no query may run for these
  for (auto text : {"", "a", " \t\n", "  a  ", "\u00A0b\u3000"}) {
    EXPECT_EQ(search(text), (json{"err", "Type at least two characters of the name"})) << text;
  }
}

TEST_F(ErasureCommands, TwoLettersAreEnough) {
  open_database();
  EXPECT_EQ(search("ab"), json::parse(R"({"query":"ab","matches":[],"totalLines":0,"voicePrints":0,"otherMentions":0})"));
  EXPECT_EQ(search("a b")["query"], "a b");
}

TEST_F(ErasureCommands, ADatabaseFailureEndsTheSearch) {
  open_database();
  exec(kPeople);
  exec(kMeetings);
  exec("DROP TABLE quotes");
  const json reply = search("Anna");
  ASSERT_TRUE(reply.is_array()) << reply;
  EXPECT_TRUE(reply[1].get<std::string>().starts_with("The search failed: ")) << reply;
  EXPECT_NE(reply[1].get<std::string>().find("no such table: quotes"), std::string::npos) << reply;
}

TEST_F(ErasureCommands, ReceiptsNewestFirstWithHeldTitles) {
  open_database();
  EXPECT_EQ(call("api_list_erasure_receipts"), json::array());
  exec(kPeople);
  exec(kMeetings);
  exec(R"sql(
    INSERT INTO erasure_receipts (id, applied_at, mode, sessions_acted, lines_removed, skipped_held, complete) VALUES
      ('erasure-1', '2026-06-01T10:00:00+00:00', 'removeLines', 2, 5, '["m3","m-gone"]', 1),
      ('erasure-2', '2026-06-01T10:00:00+00:00', 'deleteSessions', 1, 0, '[]', 0);
  )sql");
  const json listed = call("api_list_erasure_receipts");
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], json::parse(R"({"id":"erasure-2","appliedAt":"2026-06-01T10:00:00+00:00","mode":"deleteSessions",
    "sessionsActed":1,"linesRemoved":0,"mentionsReplaced":0,"outcomesQueued":0,"outcomesBlanked":0,"voicePrintsDeleted":0,
    "otherRecordsScrubbed":0,"skippedHeld":[],"complete":false,"foldersLeft":0,"tagsKept":0,"rulesEnded":0,"pagesLeft":0})"));
  EXPECT_EQ(listed[1]["skippedHeld"], json::parse(R"([{"meetingId":"m3","title":"Planning"},{"meetingId":"m-gone","title":"Session removed"}])"));
  EXPECT_EQ(listed[1]["mode"], "removeLines");

  exec("UPDATE erasure_receipts SET lines_removed = 'five' WHERE id = 'erasure-1'");
  const json failed = call("api_list_erasure_receipts");
  ASSERT_TRUE(failed.is_array() && failed.size() == 2 && failed[0] == "err") << failed;
  EXPECT_TRUE(failed[1].get<std::string>().starts_with("Failed to load receipts: ")) << failed;
}

}  // namespace
