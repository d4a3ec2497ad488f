// The daily sweep, driven by a clock the test steps by hand: it waits for the database in 60 s
// steps, runs a pass, clears staged exports and sleeps a day, whatever each pass brings.

#include <thread>

#include "retention/retention.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "sync/clock.h"

namespace {
namespace daily_sweep_test {

using namespace app_lib;
using namespace app_lib::retention::test;
using namespace std::chrono_literals;

class DailySweep : public RetentionApp {
 protected:
  // Calendar time is the real one, which the meetings' ages count from.
  std::shared_ptr<brisel_core::sync::ManualClock> clock =
      std::make_shared<brisel_core::sync::ManualClock>(std::chrono::time_point_cast<std::chrono::system_clock::duration>(brisel_core::database::now_utc()));
  std::vector<std::chrono::seconds> export_clean_ups;
  test_support::LogCapture log;

  // Starts the sweep and returns once its first look (at once) has set the next.
  void start() {
    retention::start_daily_sweep(h.app(), {.clock = clock,
                                           .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                           .clear_staged_exports = [this](shell::AppHandle&, std::chrono::seconds age) { export_clean_ups.push_back(age); }});
    ASSERT_TRUE(clock->await_timers(1));
  }
  // The next step comes `delay` after the last one and not earlier; returns once it has run and
  // set the one after it.
  void step_after(std::chrono::seconds delay) {
    clock->advance(delay - std::chrono::seconds(1));
    ASSERT_EQ(clock->pending_timers(), 1u) << "the step came early";
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock->await_timers(1)) << "the step did not set the next";
  }
  std::size_t sweep_lines() const { return log.count_starting("retention: "); }
};

TEST_F(DailySweep, WaitsForTheDatabaseThenSweepsOnceADay) {
  start();
  step_after(60s);
  step_after(60s);
  EXPECT_TRUE(export_clean_ups.empty());

  // The pages create the database; the next look finds it and runs the first pass.
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "30d"));
  add("m-old", 31, recordings(), {"audio.mp4", "meeting.md", "notes.txt"});
  add("m-new", 2, recordings(), {"audio.mp4"});
  step_after(60s);
  EXPECT_FALSE(exists("m-old"));
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(log.count("retention: SweepReport { recordings_deleted: 0, sessions_deleted: 1 }"), 1u);
  EXPECT_EQ(export_clean_ups, (std::vector<std::chrono::seconds>{std::chrono::seconds(3'600)}));

  // Nothing more to delete: no line, but the exports are cleared all the same.
  step_after(86'400s);
  EXPECT_EQ(sweep_lines(), 1u);
  EXPECT_EQ(export_clean_ups.size(), 2u);
  EXPECT_TRUE(exists("m-new"));

  // A pass that fails is logged; the clean-up and the next day still come.
  auto conn = *pool().acquire();
  ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-bad', 'Bad', 'not a time', 'x')"));
  step_after(86'400s);
  EXPECT_EQ(log.count_starting("retention: sweep failed: error occurred while decoding column"), 1u);
  EXPECT_EQ(export_clean_ups.size(), 3u);
  step_after(86'400s);
  EXPECT_EQ(clock->pending_timers(), 1u);
}

TEST_F(DailySweep, TheApplicationsClockRunsTheFirstLookAtOnce) {
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_audio", "7d"));
  add("m-old", 8, recordings(), {"audio.mp4", "meeting.md"});
  retention::start_daily_sweep(h.app(), {.clock = nullptr,
                                         .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                         .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
  const std::string line = "retention: SweepReport { recordings_deleted: 1, sessions_deleted: 0 }";
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return log.count(line) > 0; })) << "the sweep's report";
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"meeting.md"}));
}

// A clock set days ahead deletes nothing at once, in a run or at a start; the next pass ages as
// usual, and a meeting truly past its period still goes.
TEST_F(DailySweep, AClockThatJumpsAheadDeletesNothingAtOnce) {
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
  add("m-due", 8, recordings(), {"audio.mp4"});
  add("m-fresh", 0.01, recordings(), {"audio.mp4"});
  start();
  EXPECT_FALSE(exists("m-due")) << "truly past its period";
  EXPECT_TRUE(exists("m-fresh"));

  // Within the run: a day passes on the steady clock, but the calendar says nine.
  clock->set_wall(clock->wall_now() + std::chrono::hours(24 * 8));
  step_after(86'400s);
  EXPECT_TRUE(exists("m-fresh"));
  EXPECT_EQ(log.count_starting("retention: the clock is "), 1u);
  // Believed from then on: the next pass ages the meeting by the clock it now has.
  step_after(86'400s);
  EXPECT_FALSE(exists("m-fresh"));
}

TEST_F(DailySweep, AStartWithTheClockDaysPastTheLastPassDeletesNothing) {
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
  add("m-fresh", 0.01, recordings(), {"audio.mp4"});
  // The last run's pass, minutes ago by the true time; this start's clock is eight days ahead.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass", brisel_core::database::to_db_text(brisel_core::database::now_utc())));
  clock->set_wall(clock->wall_now() + std::chrono::hours(24 * 8));
  add("m-future", -30, recordings(), {"audio.mp4"});
  start();
  EXPECT_TRUE(exists("m-fresh"));
  EXPECT_EQ(log.count_starting("retention: the clock is "), 1u);
  step_after(86'400s);
  EXPECT_FALSE(exists("m-fresh"));
  // Saved with a clock that ran far ahead: never aged, and said so.
  EXPECT_TRUE(exists("m-future"));
  EXPECT_GE(log.count_starting("retention: keeping meeting m-future, its time lies after now"), 1u);
}

}  // namespace daily_sweep_test
}  // namespace
