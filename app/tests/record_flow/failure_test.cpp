// The transcription failure note: the first note of a recording wins, engine details are trimmed
// and shortened by characters, and the save moves the note into the meeting, touching the database
// only when there is a note.
#include "record_flow/failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/api_fixture.h"
#include "audio/transcription/transcription_fixture.h"
#include "audio/transcription/worker.h"
#include "database/pool.h"
#include "shell/channel.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace app_lib::record_flow::failure {
namespace {

using namespace std::chrono_literals;
using brisel_core::database::Pool;
using nlohmann::json;

// The note is its application's: each case's starts empty.
class FailureNote : public ::testing::Test {
 protected:
  shell::AppHandle& app() { return h.app(); }
  // The callback registers no commands: these cases call the functions directly and need only an
  // application to hold the note.
  test_support::CommandHarness h{[](ipc::CommandTable&) {}};
};

TEST_F(FailureNote, TheFirstNoteWinsUntilItIsTakenOrReset) {
  record(app(), "first");
  record(app(), "second");
  // The more specific recorders obey the same rule: they don't replace a note that is already
  // there.
  record_engine_failed(app(), "third");
  EXPECT_EQ(current(app()), "first");
  // take() empties the slot, which is why the second call finds nothing, whereas current() only
  // looks.
  EXPECT_EQ(take(app()), "first");
  EXPECT_EQ(take(app()), std::nullopt);

  record_engine_failed(app(), " \n\tdevice lost\r\n ");
  EXPECT_EQ(current(app()), "The transcriber stopped with an error: device lost");
  reset(app());
  EXPECT_EQ(current(app()), std::nullopt);
  // An empty detail still leaves a note, made of the fixed sentence alone.
  record_engine_unavailable(app(), "");
  EXPECT_EQ(take(app()), "The transcriber could not be started: ");
}

TEST_F(FailureNote, DetailsAreTrimmedAndShortenedByCharacters) {
  // Repeats a whole string, since "é" and "日" take several bytes each and can't be repeated as a
  // single char.
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Trimming comes before counting: the third case has 202 characters with its blanks and 200
  // without, so it isn't cut. In the fifth, 199 x, a blank and y make 201; the cut at 200 leaves
  // the blank last, it is dropped, and the ellipsis follows the 199 x.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \u3000\u00A0\n", ""},  // Unicode white space only
      {"\u2003" + times("é", 200) + "\n", times("é", 200)},  // 200 characters (400 bytes) stay whole
      {times("é", 201), times("é", 200) + "…"},
      {times("x", 199) + " y", times("x", 199) + "…"},  // the cut ends in a blank, which goes
      {times("日", 199) + "\u3000" + "本", times("日", 199) + "…"},
  };
  for (const auto& [detail, shown] : cases) EXPECT_EQ(trimmed_detail(detail), shown) << detail;
}

// Counts the statements a pool of one connection runs.
class CountedPool {
 public:
  CountedPool() {
    brisel_core::database::PoolOptions options;
    // The trace is attached to one connection, so the pool may hold no second one whose statements
    // would go uncounted. A borrowed connection must therefore be given back before the next is
    // acquired.
    options.max_connections = 1;
    options.connection.create = true;
    pool_ = *Pool::open((dir_.path() / "notes.sqlite").string(), options);
    auto conn = *pool_->acquire();
    EXPECT_TRUE(conn->execute_script("CREATE TABLE meetings (id TEXT PRIMARY KEY, transcription_error TEXT);"
                                     "INSERT INTO meetings (id) VALUES ('meeting-1');"));
    // Attached after the script, so creating the table and its row is not counted.
    sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, &CountedPool::traced, this);
  }
  Pool& pool() { return *pool_; }
  // Hands out a copy made under the lock, which later statements don't change.
  std::vector<std::string> statements() {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  // This read is traced too and adds its SELECT to the list, so take statements() first when the
  // list matters.
  std::optional<std::string> stored() {
    auto conn = *pool_->acquire();
    return *conn->fetch_one<std::optional<std::string>>("SELECT transcription_error AS v FROM meetings", {},
                                                        [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
  }

 private:
  // SQLite passes the SQL with its question marks unexpanded, so the list holds the statement's
  // text without the bound values. The text is copied because the pointer belongs to SQLite.
  static int traced(unsigned, void* self, void*, void* sql) {
    auto* me = static_cast<CountedPool*>(self);
    std::lock_guard lock(me->mutex_);
    me->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  // Declared before the pool so that it is destroyed after it: the database file lies in this
  // folder.
  brisel_core::test_support::ScratchDir dir_;
  std::shared_ptr<Pool> pool_;
  std::mutex mutex_;
  std::vector<std::string> statements_;
};

TEST_F(FailureNote, PersistMovesTheNoteAndAnEmptySlotRunsNoStatement) {
  CountedPool db;
  persist_pending(app(), db.pool(), "meeting-1");
  EXPECT_EQ(db.statements(), std::vector<std::string>{}) << "an empty slot touches no connection";

  record(app(), "4 pieces of audio were still waiting to be transcribed when the recording ended.");
  reset(app());
  persist_pending(app(), db.pool(), "meeting-1");
  EXPECT_EQ(db.statements(), std::vector<std::string>{}) << "a reset note is gone";

  record(app(), "The recording ended while the app was in the background, so transcribing waits until the app is open.");
  persist_pending(app(), db.pool(), "meeting-1");
  const auto ran = db.statements();
  // Counts just this statement, so others run around it, such as a transaction's, would not
  // matter.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "UPDATE meetings SET transcription_error = ? WHERE id = ?"), 1);
  EXPECT_EQ(db.stored(), "The recording ended while the app was in the background, so transcribing waits until the app is open.");
  EXPECT_EQ(current(app()), std::nullopt);
}

TEST_F(FailureNote, AFailedUpdateIsLoggedAndTheNoteIsNotPutBack) {
  CountedPool db;
  {
    // The inner block returns the pool's only connection, which persist_pending needs next.
    auto conn = *db.pool().acquire();
    ASSERT_TRUE(conn->execute_script("DROP TABLE meetings"));
  }
  test_support::LogCapture log;
  record(app(), "The transcriber stopped with an error: boom");
  persist_pending(app(), db.pool(), "meeting-9");
  EXPECT_EQ(log.count_starting("Could not store the transcription failure for meeting-9: "), 1u);
  // The note is used up even though the update failed, so it can't end up with a later meeting.
  EXPECT_EQ(current(app()), std::nullopt);
}

// A second application of the process neither holds the first's note nor stores it with its own
// meeting; the first's save still finds it.
TEST_F(FailureNote, ANoteIsItsApplicationsOwn) {
  record(app(), "The transcriber stopped with an error: device lost");
  test_support::CommandHarness second{[](ipc::CommandTable&) {}};
  CountedPool db;
  EXPECT_EQ(current(second.app()), std::nullopt);
  // Run with the second application first: were the slot shared, this call would take the note and
  // the save below would find none.
  persist_pending(second.app(), db.pool(), "meeting-1");
  EXPECT_EQ(db.statements(), std::vector<std::string>{});
  persist_pending(app(), db.pool(), "meeting-1");
  EXPECT_EQ(db.stored(), "The transcriber stopped with an error: device lost");
}

// The live worker notes an engine failure; saving the finished recording stores it with the meeting.
class LiveFailureToMeeting : public api::test::ApiApp {};

TEST_F(LiveFailureToMeeting, AnEngineFailureEndsInTheSavedMeeting) {
  namespace tr = audio::transcription;
  // Fails on each piece it is given, so the worker gets no text and only the failure note is left
  // behind.
  auto provider = std::make_shared<test_support::FakeProvider>(
      [](std::size_t) -> std::expected<tr::provider::ProviderTranscript, tr::provider::TranscriptionError> {
        return std::unexpected(tr::provider::TranscriptionError::engine_failed("device lost"));
      });
  tr::worker::WorkerSeams seams;
  seams.engine = [provider](shell::AppHandle&) {
    return std::expected<tr::engine::TranscriptionEngine, std::string>(
        tr::engine::TranscriptionEngine{std::shared_ptr<tr::provider::TranscriptionProvider>(provider)});
  };
  auto [tx, rx] = shell::unbounded_channel<audio::recording_state::AudioChunk>();
  // One segment is enough to reach the engine. Moving the sender into the short-lived `closed`
  // then closes the channel, which lets the worker finish instead of waiting for more audio.
  tx.send(test_support::segment(0, 1, 1));
  { auto closed = std::move(tx); }
  auto task = tr::worker::start_transcription_task_with(h.app(), std::move(rx), std::move(seams));
  // The task must be over before the save, or the note might not be there yet to be stored.
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);

  const std::string id = save("Stand-up", json::array({line("partial words", 0)}));
  // Two prefixes meet here: the note's own sentence, then the provider error's "Transcription
  // engine failed: " before the detail.
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings WHERE id = ?", {id}),
            "The transcriber stopped with an error: Transcription engine failed: device lost");
  EXPECT_EQ(current(h.app()), std::nullopt);
  // The next meeting saved without a failure keeps its column empty.
  const std::string next = save("Retro", json::array({line("fine", 0)}));
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings WHERE id = ?", {next}), std::nullopt);
}

}  // namespace
}  // namespace app_lib::record_flow::failure
