// Delete everything in the core: the phrase, held meetings and the voices they keep, meeting
// folders inside and outside the recordings folders, deliveries named only in their payload, a
// failure part-way through, and a wipe queued behind an erasure run.
#include "settings/privacy/wipe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "database/row_fixture.h"

namespace {
namespace wipe_test {

namespace fs = std::filesystem;
using namespace brisel_core;
using namespace brisel_core::settings::privacy;
using database::row_test::ok;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(WipePhrase, TrimmedAndAsciiCaseFoldedOnly) {
  struct Case {
    std::string_view typed;
    bool matches;
  };
  const Case cases[] = {
      {"delete everything", true},
      {"Delete Everything", true},
      {"  DELETE EVERYTHING \n", true},
      {"\u00A0delete everything\u2003", true},  // Unicode white space is trimmed too
      {"delete  everything", false},
      {"\"delete everything\"", false},
      {"delete everything.", false},
      {"delete\teverything", false},
      {"delete everythin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wipe::phrase_matches(c.typed), c.matches) << "'" << c.typed << "'";
}

class Wipe : public database::row_test::RowFixture {
 protected:
  test_support::ScratchDir dir;
  fs::path recordings = dir.path() / "recordings";
  Steps steps;
  wipe::Progress record = [this](std::uint64_t done, std::uint64_t total) { steps.emplace_back(done, total); };

  void SetUp() override {
    RowFixture::SetUp();
    fs::create_directories(recordings);
  }
  std::string text(std::string_view sql) {
    return ok(read_one<std::string>("SELECT ifnull(CAST((" + std::string(sql) + ") AS TEXT), 'NULL') AS v", {},
                                    +[](const database::Row& r) { return r.text("v"); }));
  }
  // A meeting folder holding what a recording writes, and optionally a file of the user's own.
  fs::path folder(const fs::path& at, bool with_own_file = false) {
    fs::create_directories(at / ".checkpoints");
    for (auto name : {"audio.mp4", "transcripts.json", "meeting.md", ".checkpoints/part-1.mp4"}) std::ofstream(at / name) << "x";
    if (with_own_file) std::ofstream(at / "slides.pdf") << "x";
    return at;
  }
};

TEST_F(Wipe, DeletesEveryMeetingNotHeldAndWhatNothingUsesAnyMore) {
  const fs::path plain = folder(recordings / "plain");
  const fs::path cluttered = folder(recordings / "cluttered", true);
  // An earlier recordings folder's meetings: one holds only what the recording wrote, the other a
  // file of the user's too.
  const fs::path earlier = folder(dir.path() / "Earlier recordings" / "a");
  const fs::path outside = folder(dir.path() / "elsewhere", true);
  const fs::path held_folder = folder(recordings / "held");
  run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, held_at) VALUES "
      "('plain', 't', 't', 't', ?1, NULL), ('cluttered', 't', 't', 't', ?2, NULL), ('outside', 't', 't', 't', ?3, NULL), "
      "('gone', 't', 't', 't', ?4, NULL), ('nofolder', 't', 't', 't', NULL, NULL), ('held', 't', 't', 't', ?5, ''), "
      "('earlier', 't', 't', 't', ?6, NULL)",
      {plain.string(), cluttered.string(), outside.string(), (recordings / "gone").string(), held_folder.string(), earlier.string()});
  exec(R"sql(
    UPDATE speakers SET voiceprint = X'01', embedding_model = 'm' WHERE id = 'speaker-me';
    INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES
      ('spk-gone', 'Gone', X'02', 't', 't'), ('spk-held-line', 'Kept', X'03', 't', 't'), ('spk-held-edit', 'Moved', X'04', 't', 't');
    INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES
      ('e1', 'spk-gone', X'00', 'x', 't'), ('e2', 'spk-held-edit', X'00', 'x', 't'), ('e3', 'speaker-me', X'00', 'x', 't');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES
      ('l1', 'plain', 'hi', '0', 'spk-gone'), ('l2', 'held', 'kept', '0', 'spk-held-line'), ('l3', 'plain', 'x', '0', 'spk-held-edit');
    INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('held', 'l2', NULL, 'spk-held-edit', 't');
    INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) VALUES ('w', 'https://h.example', '', '[]', 't', 't');
    INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, created_at, updated_at, meeting_id) VALUES
      ('d1', 'w', 'outcome.created', '{"meeting_id":"plain","x":1}', 't', 't', NULL),
      ('d2', 'w', 'outcome.created', '{"meeting_id": "plain"}', 't', 't', NULL),
      ('d3', 'w', 'outcome.created', '{}', 't', 't', 'held');
    INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'a', 't'), ('x2', 'b', 't');
    INSERT INTO dictionary (id, term, source, first_seen, last_seen) VALUES ('v1', 'Anna', 'user', 't', 't');
  )sql");
  auto report = wipe::wipe(pool(), {recordings}, record);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->to_json(),
            R"({"sessionsDeleted":6,"sessionsHeld":1,"foldersLeft":2,"vocabularyDeleted":1,"dictationsDeleted":2,"voicesDeleted":1})");
  EXPECT_EQ(steps, (Steps{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM meetings"), "held");
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(fs::exists(cluttered / "slides.pdf"), true);  // left with the user's own file, and counted
  EXPECT_FALSE(fs::exists(cluttered / "audio.mp4"));
  EXPECT_TRUE(fs::exists(outside / "audio.mp4"));  // not the program's folder: untouched, counted
  EXPECT_FALSE(fs::exists(earlier));                // the program's, wherever the save folder is now
  EXPECT_TRUE(fs::exists(held_folder / "audio.mp4"));
  // The delivery named only in its compact payload went; one spaced otherwise, and the held
  // meeting's, stayed.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM webhook_deliveries ORDER BY id)"), "d2,d3");
  // Speakers a held meeting names by line or by edit stay with their prints; the own print stays
  // while anything is held.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || ifnull(hex(voiceprint), '-')) FROM (SELECT * FROM speakers ORDER BY id)"),
            "speaker-me:01,spk-held-edit:04,spk-held-line:03");
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM speaker_embeddings ORDER BY id)"), "e2,e3");

  // Again, with nothing held: the own print goes, its row stays. The two folders the first left
  // (the user's file, a folder not the program's) are still there, and counted again.
  run("UPDATE meetings SET held_at = NULL");
  steps.clear();
  report = wipe::wipe(pool(), {recordings}, record);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->to_json(),
            R"({"sessionsDeleted":1,"sessionsHeld":0,"foldersLeft":2,"vocabularyDeleted":0,"dictationsDeleted":0,"voicesDeleted":2})");
  EXPECT_EQ(text("SELECT group_concat(id || ':' || ifnull(hex(voiceprint), '-') || ':' || ifnull(embedding_model, '-')) FROM speakers"),
            "speaker-me::-");
  EXPECT_EQ(text("SELECT count(*) FROM speaker_embeddings"), "0");

  // An empty database still reports (0, 0).
  steps.clear();
  report = wipe::wipe(pool(), {recordings}, record);
  ASSERT_TRUE(report);
  EXPECT_EQ(steps, (Steps{{0, 0}}));
}

TEST_F(Wipe, WhenEveryMeetingIsHeldOnlyWhatNoMeetingNeedsGoes) {
  exec(R"sql(
    UPDATE speakers SET voiceprint = X'01' WHERE id = 'speaker-me';
    INSERT INTO speakers (id, display_name, voiceprint, created_at, updated_at) VALUES ('spk-a', 'A', X'02', 't', 't'), ('spk-x', 'X', X'03', 't', 't');
    INSERT INTO meetings (id, title, created_at, updated_at, held_at) VALUES ('h1', 't', 't', 't', '2026-06-01T00:00:00+00:00'), ('h2', 't', 't', 't', '');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('l', 'h1', 'x', '0', 'spk-a');
  )sql");
  auto report = wipe::wipe(pool(), {recordings}, record);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->to_json(),
            R"({"sessionsDeleted":0,"sessionsHeld":2,"foldersLeft":0,"vocabularyDeleted":0,"dictationsDeleted":0,"voicesDeleted":1})");
  EXPECT_EQ(steps, (Steps{{0, 0}}));
  EXPECT_EQ(text("SELECT group_concat(id || ':' || hex(voiceprint)) FROM (SELECT * FROM speakers ORDER BY id)"), "speaker-me:01,spk-a:02");
  EXPECT_EQ(text("SELECT count(*) FROM transcripts"), "1");
}

TEST_F(Wipe, AFailureStopsAtTheMeetingItFailedOn) {
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES
      ('m1', 't', 't', 't'), ('m2', 't', 't', 't'), ('m3', 't', 't', 't'), ('m4', 't', 't', 't'), ('m5', 't', 't', 't');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES
      ('l1', 'm1', 'a', '0'), ('l2', 'm2', 'a', '0'), ('l3', 'm3', 'a', '0'), ('l4', 'm4', 'a', '0'), ('l5', 'm5', 'a', '0');
    INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'a', 't');
    CREATE TRIGGER refuse BEFORE DELETE ON meetings WHEN OLD.id = 'm3' BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )sql");
  auto report = wipe::wipe(pool(), {recordings}, record);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Delete everything failed: error returned from database: (code: 1811) refused");
  EXPECT_EQ(steps, (Steps{{0, 5}, {1, 5}, {2, 5}}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM meetings ORDER BY id)"), "m3,m4,m5");
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM transcripts ORDER BY id)"), "l3,l4,l5");  // m3 rolled back whole
  EXPECT_EQ(text("SELECT count(*) FROM dictations"), "1");
  // The lock was let go: the next wipe runs.
  exec("DROP TRIGGER refuse");
  EXPECT_TRUE(wipe::wipe(pool(), {recordings}, {}));
}

TEST_F(Wipe, AWipeWaitsForAnErasureRunToEnd) {
  add_meeting("m1");
  std::optional<erasure::RunLock::Guard> run = erasure::RUNNING.lock();  // an erasure run under way
  std::vector<std::move_only_function<void()>> posted;
  std::optional<wipe::Result> result;
  wipe::wipe_async(
      std::shared_ptr<database::Pool>(&pool(), [](database::Pool*) {}), {recordings}, {}, record,
      [&](std::move_only_function<void()> task) { posted.push_back(std::move(task)); }, {}, [&](wipe::Result r, erasure::RunLock::Answering) { result = std::move(r); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(text("SELECT count(*) FROM meetings"), "1");
  run.reset();
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->sessions_deleted, 1u);
  // The wipe let go of the lock in turn.
  auto again = erasure::RUNNING.lock();
}

}  // namespace wipe_test
}  // namespace
