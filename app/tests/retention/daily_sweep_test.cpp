// The daily sweep, driven by a clock the test steps by hand: it waits for the database in 60 s
// steps, runs a pass, clears staged exports and sleeps a day, whatever each pass brings.

#include <deque>
#include <thread>

#include "retention/retention.h"
#include "retention_fixture.h"
#include "settings/kv.h"
#include "support/log_capture.h"

namespace {

using namespace app_lib;
using namespace app_lib::retention::test;

// Holds every scheduled step; `fire` runs the oldest on the calling thread.
class ManualClock final : public retention::SweepClock {
 public:
  brisel_core::database::DateTimeUtc now() override { return brisel_core::database::now_utc(); }
  void after(std::chrono::seconds delay, shell::Task next) override { pending_.emplace_back(delay, std::move(next)); }

  std::size_t pending() const { return pending_.size(); }
  // A pending step holds the sweep, which holds this clock: dropping the steps ends that cycle.
  void drop() { pending_.clear(); }
  // The delay of the step it ran.
  std::chrono::seconds fire() {
    auto [delay, task] = std::move(pending_.front());
    pending_.pop_front();
    task();
    return delay;
  }

 private:
  std::deque<std::pair<std::chrono::seconds, shell::Task>> pending_;
};

class DailySweep : public RetentionApp {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::chrono::seconds> export_clean_ups;
  test_support::LogCapture log;

  void start() {
    retention::start_daily_sweep(h.app(), {.clock = clock,
                                           .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                           .clear_staged_exports = [this](shell::AppHandle&, std::chrono::seconds age) { export_clean_ups.push_back(age); }});
  }
  void TearDown() override { clock->drop(); }
  std::size_t sweep_lines() const { return log.count_starting("retention: "); }
};

TEST_F(DailySweep, WaitsForTheDatabaseThenSweepsOnceADay) {
  start();
  ASSERT_EQ(clock->pending(), 1u);
  EXPECT_EQ(clock->fire().count(), 0);  // the first look is at once
  EXPECT_EQ(clock->fire().count(), 60);
  EXPECT_EQ(clock->fire().count(), 60);
  EXPECT_TRUE(export_clean_ups.empty());

  // The pages create the database; the next look finds it and runs the first pass.
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "30d"));
  add("m-old", 31, recordings(), {"audio.mp4", "meeting.md", "notes.txt"});
  add("m-new", 2, recordings(), {"audio.mp4"});
  EXPECT_EQ(clock->fire().count(), 60);
  EXPECT_FALSE(exists("m-old"));
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(log.count("retention: SweepReport { recordings_deleted: 0, sessions_deleted: 1 }"), 1u);
  EXPECT_EQ(export_clean_ups, (std::vector<std::chrono::seconds>{std::chrono::seconds(3'600)}));

  // Nothing more to delete: no line, but the exports are cleared all the same.
  EXPECT_EQ(clock->fire().count(), 86'400);
  EXPECT_EQ(sweep_lines(), 1u);
  EXPECT_EQ(export_clean_ups.size(), 2u);
  EXPECT_TRUE(exists("m-new"));

  // A pass that fails is logged; the clean-up and the next day still come.
  auto conn = *pool().acquire();
  ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-bad', 'Bad', 'not a time', 'x')"));
  EXPECT_EQ(clock->fire().count(), 86'400);
  EXPECT_EQ(log.count_starting("retention: sweep failed: error occurred while decoding column"), 1u);
  EXPECT_EQ(export_clean_ups.size(), 3u);
  ASSERT_EQ(clock->pending(), 1u);
  EXPECT_EQ(clock->fire().count(), 86'400);
  ASSERT_EQ(clock->pending(), 1u);
}

TEST_F(DailySweep, TheApplicationsClockRunsTheFirstLookAtOnce) {
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_audio", "7d"));
  add("m-old", 8, recordings(), {"audio.mp4", "meeting.md"});
  retention::start_daily_sweep(h.app(), {.clock = nullptr,
                                         .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                         .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
  const std::string line = "retention: SweepReport { recordings_deleted: 1, sessions_deleted: 0 }";
  for (int i = 0; i < 1000 && log.count(line) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"meeting.md"}));
}

}  // namespace
