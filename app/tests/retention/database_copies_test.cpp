// The copies of the database a start after a crash keeps beside it follow every removal: a
// meeting removed from the library is rewritten out of each routine copy, which goes on holding
// the rest of the library; a copy of a library that failed to open is never changed, and one
// that still holds the meeting is said.

#include <algorithm>
#include <functional>

#include "database/connection.h"
#include "database/kept_copies.h"
#include "database/kept_copies_removal.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "retention/pass_time.h"
#include "retention/daily_sweep.h"
#include "retention/retention.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "support/log_capture.h"
#include "sync/clock.h"

namespace {
namespace database_copies_test {

using namespace app_lib;
using namespace app_lib::retention::test;
namespace db = brisel_core::database;

constexpr std::string_view kHerWords = "Solberg opened the budget";

// The files below `folder` whose bytes hold her words.
std::vector<std::string> holding(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto hit = db::kept_copies::file_holds(entry.path(), [](std::string_view window) { return window.find(kHerWords) != std::string_view::npos; },
                                                 kHerWords.size());
    if (hit) found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

// The meetings a copy holds, read from a scratch copy of it so that the look changes nothing.
std::vector<std::string> meetings_in(const fs::path& copy, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::copy(copy, scratch);
  auto c = db::Connection::open((scratch / "meeting_minutes.sqlite").string(), db::OpenOptions{});
  EXPECT_TRUE(c);
  if (!c) return {};
  auto ids = (*c)->fetch_all<std::string>("SELECT id FROM meetings ORDER BY id", {}, [](const db::Row& r) { return r.text("id"); });
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::string>{};
}

struct CopyCase {
  std::string name;
  std::function<void(class DatabaseCopies&)> remove;
  bool routine_copy_stays;  // rewritten without her meeting (else removed whole)
};

class DatabaseCopies : public RetentionApp, public ::testing::WithParamInterface<CopyCase> {
 public:
  using RetentionApp::call;
  using RetentionApp::h;
  using RetentionApp::pool;

  void SetUp() override {
    RetentionApp::SetUp();
    open_database();
    (void)retention::vouched_time(pool(), *brisel_core::sync::system_clock(), retention::Reading::Pass);
    add("m-her", 10, recordings(), {"audio.mp4"});
    add("m-other", 10, recordings(), {"audio.mp4"});
    auto conn = *pool().acquire();
    ASSERT_TRUE(conn->execute_script(
        "UPDATE meetings SET title = 'Sync with Ingrid Solberg' WHERE id = 'm-her';"
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm-her', 'Ingrid Solberg opened the budget.', '00:00');"
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t2', 'm-other', 'The plan for the quarter.', '00:00');"));
    // What a start after a crash keeps (the log still holds both meetings), and the copy of a
    // library that once failed to open.
    const db::DatabasePaths paths(h.data_dir());
    auto routine = db::kept_copies::make(paths, db::kept_copies::kCopyPrefix);
    ASSERT_TRUE(routine);
    routine_copy = routine->folder;
    auto damaged = db::kept_copies::make(paths, db::kept_copies::kDamagedPrefix);
    ASSERT_TRUE(damaged);
    damaged_copy = damaged->folder;
    ASSERT_FALSE(holding(routine_copy).empty());
  }

  // The daily pass of a start, on the real clock.
  void daily_pass() {
    auto clock = std::make_shared<brisel_core::sync::ManualClock>(std::chrono::time_point_cast<std::chrono::system_clock::duration>(db::now_utc()));
    retention::start_daily_sweep(h.app(), {.clock = clock,
                                           .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                           .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
    ASSERT_TRUE(clock->await_timers(1)) << "the daily pass";
  }

  fs::path routine_copy;
  fs::path damaged_copy;
  test_support::LogCapture log;
};

TEST_P(DatabaseCopies, NoRoutineCopyKeepsARemovedMeeting) {
  GetParam().remove(*this);
  EXPECT_FALSE(exists("m-her"));
  EXPECT_EQ(fs::exists(routine_copy), GetParam().routine_copy_stays);
  if (GetParam().routine_copy_stays) {
    EXPECT_EQ(holding(routine_copy), std::vector<std::string>{});
    EXPECT_EQ(meetings_in(routine_copy, h.root() / "look"), std::vector<std::string>{"m-other"}) << "the rest of the library stays in the copy";
  }
  for (const auto& entry : fs::directory_iterator(h.data_dir())) {
    if (entry.path() == damaged_copy || !entry.path().filename().string().starts_with("meeting_minutes-")) continue;
    if (entry.is_directory()) {
      EXPECT_EQ(holding(entry.path()), std::vector<std::string>{}) << entry.path();
    }
  }
  // The copy of a library that failed to open is never changed; one that still holds the meeting
  // is said.
  if (fs::exists(damaged_copy)) {
    EXPECT_FALSE(holding(damaged_copy).empty());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("failed to open still hold") != std::string::npos; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachRemoval, DatabaseCopies,
    ::testing::Values(
        // The answer names the copy of a library that failed to open, which still holds the meeting.
        CopyCase{"SingleDelete",
                 [](DatabaseCopies& t) {
                   const json answer = t.call("api_delete_meeting", {{"meetingId", "m-her"}});
                   EXPECT_EQ(answer["status"], "success");
                   EXPECT_EQ(answer["stayed"], json::array({t.damaged_copy.string()}));
                 },
                 true},
        CopyCase{"RetentionAtASettingsChange",
                 [](DatabaseCopies& t) {
                   t.call("api_set_hold", {{"meetingId", "m-other"}, {"held", true}});
                   EXPECT_TRUE(t.call("api_set_retention", {{"text", "7d"}}).is_object());
                 },
                 true},
        CopyCase{"DailyPass",
                 [](DatabaseCopies& t) {
                   t.call("api_set_hold", {{"meetingId", "m-other"}, {"held", true}});
                   ASSERT_TRUE(brisel_core::settings::kv::set_setting(t.pool(), "retention_text", "7d"));
                   t.daily_pass();
                 },
                 true},
        // The meeting's rows went and the program ended before the copies were rewritten: the next
        // start's daily pass finishes it first.
        CopyCase{"CutOffThenTheNextStart",
                 [](DatabaseCopies& t) {
                   {
                     db::kept_copies::Forgetting noted(t.h.data_dir(), {"m-her"});
                     ASSERT_TRUE(db::repositories::meeting::MeetingsRepository::delete_meeting(t.pool(), "m-her"));
                   }
                   ASSERT_FALSE(holding(t.routine_copy).empty());
                   t.daily_pass();
                 },
                 true},
        // A copy that cannot be opened as a database cannot be rewritten: it goes.
        CopyCase{"ACopyThatCannotBeRewrittenGoes",
                 [](DatabaseCopies& t) {
                   fs::remove(t.routine_copy / "meeting_minutes.sqlite-wal");
                   fs::remove(t.routine_copy / "meeting_minutes.sqlite-shm");
                   write_file(t.routine_copy / "meeting_minutes.sqlite", "no database, though Ingrid Solberg opened the budget in m-her");
                   EXPECT_EQ(t.call("api_delete_meeting", {{"meetingId", "m-her"}})["status"], "success");
                 },
                 false},
        CopyCase{"ErasureDeletingSessions",
                 [](DatabaseCopies& t) { EXPECT_TRUE(t.call("api_erasure_apply", {{"query", "Ingrid Solberg"}, {"mode", "deleteSessions"}}).is_object()); },
                 false},
        CopyCase{"DeleteEverything",
                 [](DatabaseCopies& t) { EXPECT_TRUE(t.call("api_delete_everything", {{"confirmation", "delete everything"}}).is_object()); },
                 false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

}  // namespace database_copies_test
}  // namespace
