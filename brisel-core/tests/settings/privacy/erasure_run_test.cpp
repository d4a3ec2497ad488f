// The erasure run in the core: the receipt of a run that finds nothing, voice prints, a meeting
// that fails among others, a folder pass left pending, and the lock runs queue behind.
#include "settings/privacy/erasure_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "database/row_fixture.h"

namespace {
namespace erasure_run_test {

namespace fs = std::filesystem;
using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using database::row_test::ok;

class ErasureRun : public database::row_test::RowFixture {
 protected:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  Progress record = [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };

  // The first row's `v` as text ("NULL" for a null).
  std::string text(std::string_view sql) {
    return ok(read_one<std::string>("SELECT CAST(v AS TEXT) AS v FROM (" + std::string(sql) + ")", {}, +[](const database::Row& r) -> database::DbResult<std::string> {
      auto v = r.optional_text("v");
      if (!v) return std::unexpected(v.error());
      return v->value_or("NULL");
    }));
  }
};

TEST_F(ErasureRun, ANameFoundNowhereStillMakesACompleteReceipt) {
  exec(R"sql(
    INSERT INTO dictations (id, text, created_at) VALUES ('x1', 'Anna told Anna', 't');
    INSERT INTO dictionary (id, term, misheard, source, first_seen, last_seen) VALUES
      ('v1', 'Anna', NULL, 'user', 't', 't'), ('v2', 'Hannah', 'anna', 'user', 't', 't');
  )sql");
  auto run = run_erasure(pool(), {}, "Anna", ErasureMode::Replace, record);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->receipt.sessions_acted, 0u);
  EXPECT_EQ(run->receipt.other_records_scrubbed, 4u);  // each mention in a dictation, each vocabulary entry once
  EXPECT_TRUE(run->receipt.complete);
  EXPECT_TRUE(run->receipt.skipped_held.empty());
  EXPECT_TRUE(run->receipt.id.starts_with("erasure-"));
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_EQ(text("SELECT text AS v FROM dictations"), "[removed] told [removed]");
  EXPECT_EQ(text("SELECT group_concat(id || ':' || ifnull(misheard, '-')) AS v FROM dictionary"), "v2:-");

  // Too short: refused before anything is written.
  for (auto typed : {"A", "  ", ""}) {
    auto refused = run_erasure(pool(), {}, typed, ErasureMode::Replace, record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Type at least two characters of the name");
  }
  EXPECT_EQ(text("SELECT count(*) AS v FROM erasure_receipts"), "1");
}

// The search's index is merged before the file is rebuilt: none of its segments keeps the pieces
// of a line's text from before the name was taken out, so merging again changes nothing.
TEST_F(ErasureRun, TheSearchIndexKeepsNothingOfTheErasedText) {
  add_meeting("meeting-1");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'meeting-1', 'Anna has the budget', '00:00'),"
       " ('t2', 'meeting-1', 'the plan stays', '00:00')");
  auto run = run_erasure(pool(), {}, "Anna", ErasureMode::Replace, record);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->receipt.complete);
  EXPECT_EQ(text("SELECT count(*) AS v FROM transcripts_text WHERE transcripts_text MATCH '\"anna\"'"), "0");
  const std::string blocks = "SELECT group_concat(id || ':' || hex(block)) AS v FROM transcripts_text_data";
  const std::string merged = text(blocks);
  exec("INSERT INTO transcripts_text (transcripts_text) VALUES ('optimize')");
  EXPECT_EQ(text(blocks), merged);
}

TEST_F(ErasureRun, VoicePrintsGoAndSpeakersStayOnlyWhileUsed) {
  exec(R"sql(
    UPDATE speakers SET display_name = 'Anna', voiceprint = X'01' WHERE id = 'speaker-me';
    INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES
      ('spk-anna', 'Anna', X'0102', 'm', 't', 't'), ('spk-anna-2', 'Anna B', NULL, NULL, 't', 't'),
      ('spk-anna-3', 'Anna C', NULL, NULL, 't', 't');
    INSERT INTO speaker_embeddings (id, speaker_id, embedding, embedding_model, created_at) VALUES
      ('e1', 'spk-anna', X'00', 'x', 't'), ('e2', 'spk-anna-2', X'00', 'x', 't'), ('e3', 'spk-anna-2', X'00', 'x', 't');
    INSERT INTO meetings (id, title, created_at, updated_at, held_at) VALUES ('held', 'Kept', '2026-05-01T10:00:00+00:00', 't', '');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('l', 'held', 'Hi', '0', 'spk-anna');
  )sql");
  auto run = run_erasure(pool(), {}, "anna", ErasureMode::DeleteSessions, record);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->receipt.voice_prints_deleted, 2u);
  EXPECT_EQ(run->receipt.sessions_acted, 0u);
  ASSERT_EQ(run->receipt.skipped_held.size(), 1u);
  EXPECT_EQ(run->receipt.skipped_held[0].meeting_id, "held");
  EXPECT_EQ(text("SELECT group_concat(id || ':' || ifnull(hex(voiceprint), '-') || ':' || ifnull(embedding_model, '-')) AS v FROM (SELECT * FROM speakers ORDER BY id)"),
            "speaker-me:01:-,spk-anna::-");
  EXPECT_EQ(text("SELECT count(*) AS v FROM speaker_embeddings"), "0");
  EXPECT_EQ(text("SELECT held || mode AS v FROM meeting_erasures WHERE meeting_id = 'held'"), "1deleteSessions");
  EXPECT_EQ(text("SELECT transcript AS v FROM transcripts"), "Hi");
}

TEST_F(ErasureRun, AFailedMeetingStillGivesBackTheMeetingsHandled) {
  exec(R"sql(
    INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-anna', 'Anna', 't', 't');
    INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES
      ('m3', 'Anna 3', '2026-05-01T10:00:00+00:00', 't', '/nowhere/m3'), ('m2', 'Anna 2', '2026-05-02T10:00:00+00:00', 't', '/nowhere/m2'),
      ('m1', 'Anna 1', '2026-05-03T10:00:00+00:00', 't', '/nowhere/m1');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES
      ('l1', 'm1', 'x', '0', 'spk-anna'), ('l2', 'm2', 'x', '0', 'spk-anna'), ('l3', 'm3', 'x', '0', 'spk-anna');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
      ('m1', 'completed', 't', 't', '{}'), ('m2', 'completed', 't', 't', '{}'), ('m3', 'completed', 't', 't', '{}');
    CREATE TRIGGER refuse BEFORE INSERT ON meeting_erasures WHEN NEW.meeting_id = 'm2' BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )sql");
  auto run = run_erasure(pool(), {}, "Anna", ErasureMode::RemoveLines, record);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "1 of the sessions could not be finished. Nothing was skipped silently: run it again to finish.");
  EXPECT_EQ(run.error().outcome_list, (std::vector<std::string>{"m1", "m3"}));
  EXPECT_TRUE(run.error().folder_list.empty());  // no folder is there to follow
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(text("SELECT sessions_acted || lines_removed || complete AS v FROM erasure_receipts WHERE id = '" + run.error().receipt_id + "'"), "220");
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm2'"), "Anna 2");
  EXPECT_EQ(text("SELECT group_concat(meeting_id) AS v FROM transcripts"), "m2");
  // The speaker m2 still uses keeps its row.
  EXPECT_EQ(text("SELECT count(*) AS v FROM speakers WHERE id = 'spk-anna'"), "1");
}

TEST_F(ErasureRun, APendingFolderIsReadAgainUntilItsPassSucceeds) {
  test_support::ScratchDir scratch;
  const fs::path root = scratch.path() / "recordings";
  const fs::path folder = root / "call";
  fs::create_directories(folder);
  std::ofstream(folder / "meeting.md") << "Anna was here";
  fs::create_directory(folder / ".meeting.md.erasing");
  run("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Anna call', 't', 't', ?)", {folder.string()});

  auto first = run_erasure(pool(), {root}, "Anna", ErasureMode::Replace, record);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->folder_list, std::vector<std::string>{"m"});
  EXPECT_EQ(text("SELECT group_concat(meeting_id) AS v FROM erasure_pending_folders"), "m");

  // The database no longer names her; only the pending folder does. Another name does not match it.
  auto other = run_erasure(pool(), {root}, "Bob", ErasureMode::Replace, record);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->receipt.sessions_acted, 0u);
  fs::remove(folder / ".meeting.md.erasing");
  auto again = run_erasure(pool(), {root}, "Anna", ErasureMode::Replace, record);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->receipt.sessions_acted, 1u);
  std::stringstream md;
  md << std::ifstream(folder / "meeting.md").rdbuf();
  EXPECT_EQ(md.str(), "[removed] was here");
  EXPECT_EQ(text("SELECT count(*) AS v FROM erasure_pending_folders"), "0");
}

TEST(RunLock, WaitersAreServedInOrderWithoutAThreadOfTheirOwn) {
  RunLock lock;
  std::vector<std::string> order;
  std::vector<std::move_only_function<void()>> posted;
  auto post = [&](std::move_only_function<void()> task) { posted.push_back(std::move(task)); };
  std::optional<RunLock::Guard> first;
  lock.lock_async([&](RunLock::Guard g) { order.push_back("first"); first = std::move(g); }, post);
  ASSERT_EQ(order, std::vector<std::string>{"first"});  // free: ran at once, here
  std::optional<RunLock::Guard> second;
  lock.lock_async([&](RunLock::Guard g) { order.push_back("second"); second = std::move(g); }, post);
  lock.lock_async([&](RunLock::Guard) { order.push_back("third"); }, post);
  EXPECT_EQ(order.size(), 1u);
  EXPECT_TRUE(posted.empty());
  first.reset();  // hands the lock to the second, through its executor
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(order.back(), "second");
  second.reset();
  ASSERT_EQ(posted.size(), 2u);
  posted[1]();  // the third lets go at once
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  // Free again: a blocking taker gets it at once.
  auto guard = lock.lock();
  (void)guard;
}

// A run that has let the lock go but not answered yet passes the lock on to the next run, while
// the starts it guards (a hold, an import, a recording) stay refused until every such run answers,
// and what waits for the runs to be over is called once, when the last one has answered.
TEST(RunLock, StartsWaitForEveryAnswerWhileTheLockPassesOn) {
  RunLock lock;
  int taken = 0;
  int offered = 0;
  auto take = [&] { return lock.take_if_free([&] { ++taken; }); };
  lock.when_free([&] { ++offered; });
  EXPECT_EQ(offered, 1) << "free: called at once";
  std::vector<std::move_only_function<void()>> posted;
  auto post = [&](std::move_only_function<void()> task) { posted.push_back(std::move(task)); };
  std::optional<RunLock::Guard> first;
  lock.lock_async([&](RunLock::Guard g) { first = std::move(g); }, post);
  std::optional<RunLock::Guard> second;
  lock.lock_async([&](RunLock::Guard g) { second = std::move(g); }, post);
  lock.when_free([&] { ++offered; });
  RunLock::Answering first_answering = std::move(*first).answering();
  ASSERT_EQ(posted.size(), 1u) << "the lock went to the next run";
  posted[0]();
  ASSERT_TRUE(second);
  RunLock::Answering second_answering = std::move(*second).answering();
  { [[maybe_unused]] auto again = lock.lock(); }  // free: nobody holds the lock itself
  EXPECT_FALSE(take());
  { [[maybe_unused]] auto answered = std::move(first_answering); }
  EXPECT_FALSE(take()) << "the second run has not answered";
  EXPECT_EQ(offered, 1);
  { [[maybe_unused]] auto answered = std::move(second_answering); }
  EXPECT_EQ(offered, 2);
  EXPECT_TRUE(take());
  EXPECT_EQ(taken, 1);
  // A run that lets the lock go without answering (a refusal inside it) ends the wait as well.
  {
    auto held = lock.lock();
    lock.when_free([&] { ++offered; });
    EXPECT_EQ(offered, 2);
  }
  EXPECT_EQ(offered, 3);
}

}  // namespace erasure_run_test
}  // namespace
