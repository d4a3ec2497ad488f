// The daily sweep, driven by a clock the test steps by hand: it waits for the database in 60 s
// steps, runs a pass, clears staged exports and sleeps a day, whatever each pass brings.

#include <functional>
#include <set>
#include <thread>

#include "platform/instance_lock.h"
#include "retention/daily_sweep.h"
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
  add("m-new", 0.5, recordings(), {"audio.mp4"});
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

// The daily pass of a copy without the data folder's lock leaves what other runs set aside (a run
// of the copy holding it may be under way); the pass of a copy holding the lock settles it.
TEST_F(DailySweep, ACopyWithoutTheDataFoldersLockLeavesWhatOtherRunsSetAside) {
  const std::string aside = ".brisel-set-aside-00000000-0000-4000-8000-00000000c0fe-audio.wav";
  open_database();
  const auto folder = add("m-free", 1, recordings(), {"meeting.md"});
  write_file(folder / aside, "voice");
  {
    const platform::instance_lock::WithoutLockScope without_lock;
    start();
    EXPECT_EQ(entries(folder), (std::vector<std::string>{aside, "meeting.md"}));
  }
  step_after(86'400s);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"meeting.md"});
}

TEST_F(DailySweep, TheApplicationsClockRunsTheFirstLookAtOnce) {
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_audio", "7d"));
  // The last run's pass, minutes ago (stored by an earlier build, without its boot).
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass",
                                                     brisel_core::database::to_db_text(brisel_core::database::now_utc() - std::chrono::minutes(5))));
  add("m-old", 8, recordings(), {"audio.mp4", "meeting.md"});
  retention::start_daily_sweep(h.app(), {.clock = nullptr,
                                         .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                         .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
  const std::string line = "retention: SweepReport { recordings_deleted: 1, sessions_deleted: 0 }";
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return log.count(line) > 0; })) << "the sweep's report";
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_EQ(entries(recordings() / "m-old"), (std::vector<std::string>{"meeting.md"}));
}

// The clock is measured against what the sweep can vouch for: the last pass, on the clock that
// counts suspend while the computer has not restarted, or with none stored the newest time in the
// meetings. Up to a day past that is believed; beyond it, the pass ages meetings as of that time
// (plus a day when the computer restarted since), and the next pass measures from the time it
// accounted for, or, after a restart, from the clock it found.
struct ClockCase {
  std::string name;
  // Meetings and their age in days by the true time; "m-future" (30 days ahead) is always there.
  std::vector<std::pair<std::string, double>> meetings;
  // Before the start: the stored pass and the state of the clocks.
  std::function<void(class DailySweepClock&)> arrange;
  // After the first pass: what happens in the run, up to the pass that is looked at (none: the
  // first pass is the one).
  std::function<void(class DailySweepClock&)> run;
  std::set<std::string> kept;       // after that pass
  std::set<std::string> kept_next;  // after the pass a day later
  std::size_t guard_lines;          // lines that say the clock ran ahead
};

class DailySweepClock : public DailySweep, public ::testing::WithParamInterface<ClockCase> {
 public:
  using DailySweep::clock;
  using DailySweep::step_after;
  brisel_core::database::DateTimeUtc true_now() const { return start_wall; }
  // The last pass as an earlier run stored it, on boot `boot_id` at `since_boot` (no boot: as a
  // build that stored none).
  void store_pass(brisel_core::database::DateTimeUtc wall, std::optional<std::pair<std::string, std::chrono::seconds>> boot) {
    const auto text = brisel_core::database::to_db_text(wall);
    if (boot) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(boot->second).count();
      ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass_boot", boot->first + " " + std::to_string(ns) + " " + text));
    }
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass", text));
  }
  // A pass an hour ago on this boot.
  void store_recent_pass() { store_pass(true_now() - 1h, std::pair{clock->boot_id(), std::chrono::duration_cast<std::chrono::seconds>(clock->since_boot()) - 1h}); }
  std::set<std::string> left() {
    std::set<std::string> ids;
    for (const auto& [id, age] : GetParam().meetings)
      if (exists(id)) ids.insert(id);
    if (exists("m-future")) ids.insert("m-future");
    return ids;
  }

  brisel_core::database::DateTimeUtc start_wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now());
};

TEST_P(DailySweepClock, AgesMeetingsAsOfTheTimeItCanVouchFor) {
  const ClockCase& c = GetParam();
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
  for (const auto& [id, age] : c.meetings) add(id, age, recordings(), {"audio.mp4"});
  add("m-future", -30, recordings(), {"audio.mp4"});
  c.arrange(*this);
  start();
  if (c.run) c.run(*this);
  EXPECT_EQ(left(), c.kept);
  step_after(86'400s);
  EXPECT_EQ(left(), c.kept_next) << "the pass a day later";
  EXPECT_EQ(log.count_starting("retention: the clock is "), c.guard_lines);
  // Saved with a clock that ran far ahead: never aged, and said so.
  EXPECT_GE(log.count_starting("retention: keeping meeting m-future, its time lies after now"), 1u);
}

const auto kDays = [](double days) { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(days * 86'400)); };

INSTANTIATE_TEST_SUITE_P(
    Clocks, DailySweepClock,
    ::testing::Values(
        // The first start of a home with no pass stored, the clock eight days ahead: the meeting
        // saved minutes before stays; one due by the newest meeting's time plus a day goes. The
        // clock found ahead is not believed a pass later either: nothing says the days passed.
        ClockCase{"NoStoredPassClockEightDaysAhead",
                  {{"m-fresh", 0.01}, {"m-due", 8.5}},
                  [](DailySweepClock& t) { t.clock->set_wall(t.clock->wall_now() + 24h * 8); },
                  {},
                  {"m-fresh", "m-future"},
                  {"m-fresh", "m-future"},
                  2},
        // Brisel closed three days, the computer not restarted: the time since boot explains them.
        ClockCase{"LastPassThreeDaysAgoSameBoot",
                  {{"m-old", 30}, {"m-recent", 2}},
                  [](DailySweepClock& t) {
                    t.clock->reboot("boot-a", 24h * 4);
                    t.store_pass(t.true_now() - kDays(3), std::pair{std::string("boot-a"), std::chrono::seconds(24h)});
                  },
                  {},
                  {"m-recent", "m-future"},
                  {"m-recent", "m-future"},
                  0},
        // The same across a restart: nothing explains the three days, so the pass ages as of the
        // last pass plus a day; what only the unexplained days make due goes a pass later.
        ClockCase{"LastPassThreeDaysAgoAnotherBoot",
                  {{"m-old", 30}, {"m-edge", 7.5}, {"m-recent", 2}},
                  [](DailySweepClock& t) { t.store_pass(t.true_now() - kDays(3), std::pair{std::string("boot-before"), std::chrono::seconds(24h * 10)}); },
                  {},
                  {"m-edge", "m-recent", "m-future"},
                  {"m-recent", "m-future"},
                  1},
        // Two days asleep within a run: the wait counts them, so the next pass comes within the
        // hour after waking and deletes what fell due meanwhile.
        ClockCase{"TwoDaysOfSuspendWithinARun",
                  {{"m-soon", 6}, {"m-recent", 2}},
                  [](DailySweepClock& t) { t.store_recent_pass(); },
                  [](DailySweepClock& t) {
                    t.clock->suspend(24h * 2);
                    t.clock->advance(1h);
                    ASSERT_TRUE(t.clock->await_timers(1));
                  },
                  {"m-recent", "m-future"},
                  {"m-recent", "m-future"},
                  0},
        // The clock set eight days ahead within a run: the pass a day later ages meetings as of
        // the day the boot clock counted, so nothing goes that only the eight days make due; the
        // pass after that measures from the time the last one accounted for, and deletes what the
        // two days truly made due.
        ClockCase{"ClockSetEightDaysAheadWithinARun",
                  {{"m-fresh", 0.01}, {"m-six", 6}, {"m-three", 3}},
                  [](DailySweepClock& t) { t.store_recent_pass(); },
                  [](DailySweepClock& t) {
                    t.clock->set_wall(t.clock->wall_now() + 24h * 8);
                    t.step_after(86'400s);
                  },
                  {"m-fresh", "m-six", "m-three", "m-future"},
                  {"m-fresh", "m-three", "m-future"},
                  2}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

}  // namespace daily_sweep_test

namespace daily_sweep_starts_test {

using namespace app_lib;
using namespace app_lib::retention::test;
using namespace std::chrono_literals;

// Starts of the program on one home, the clocks moved between them as a user's computer moves
// them: a start is a daily sweep begun afresh, whose first pass runs at once.
class DailySweepStarts;
struct StartCase {
  std::string name;
  std::vector<std::pair<std::string, double>> meetings;  // ids and ages in days by the true time
  std::function<void(DailySweepStarts&)> arrange;        // the stored pass, before the first start
  // Before each start, how the clocks move; after it, the meetings left.
  std::vector<std::pair<std::function<void(DailySweepStarts&)>, std::set<std::string>>> starts;
  std::size_t guard_lines;  // lines that say the clock ran ahead
};

class ClockedStarts : public RetentionApp {
 public:
  std::shared_ptr<brisel_core::sync::ManualClock> clock =
      std::make_shared<brisel_core::sync::ManualClock>(std::chrono::time_point_cast<std::chrono::system_clock::duration>(brisel_core::database::now_utc()));
  const brisel_core::database::DateTimeUtc true_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now());
  test_support::LogCapture log;
  std::size_t started = 0;

  void start() {
    retention::start_daily_sweep(h.app(), {.clock = clock,
                                           .roots = [this](shell::AppHandle&) { return retention::Roots{recordings()}; },
                                           .clear_staged_exports = [](shell::AppHandle&, std::chrono::seconds) {}});
    // Each start's chain waits for its next day once its pass is over.
    ASSERT_TRUE(clock->await_timers(++started)) << "the pass of start " << started;
  }
  void store_pass(brisel_core::database::DateTimeUtc wall, const std::string& boot, std::chrono::seconds since_boot) {
    const auto text = brisel_core::database::to_db_text(wall);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass_boot", boot + " " + std::to_string(ns) + " " + text));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_last_pass", text));
  }
  // A pass an hour ago on this boot.
  void store_recent_pass() { store_pass(true_now - 1h, clock->boot_id(), std::chrono::duration_cast<std::chrono::seconds>(clock->since_boot()) - 1h); }
  // Minutes between two starts: the user quits and starts again.
  void minutes_later() { clock->advance(3min); }
};

class DailySweepStarts : public ClockedStarts, public ::testing::WithParamInterface<StartCase> {
 public:
  std::set<std::string> left() {
    std::set<std::string> ids;
    for (const auto& [id, age] : GetParam().meetings)
      if (exists(id)) ids.insert(id);
    return ids;
  }
};

TEST_P(DailySweepStarts, ClockFoundWrongStaysRefusedOnThatBoot) {
  const StartCase& c = GetParam();
  open_database();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_audio", "7d"));
  for (const auto& [id, age] : c.meetings) add(id, age, recordings(), {"audio.mp4"});
  c.arrange(*this);
  for (std::size_t i = 0; i < c.starts.size(); ++i) {
    c.starts[i].first(*this);
    start();
    EXPECT_EQ(left(), c.starts[i].second) << "after start " << i + 1;
  }
  EXPECT_EQ(log.count_starting("retention: the clock is "), c.guard_lines);
}

const auto kNoMove = [](DailySweepStarts&) {};
const auto kMinutesLater = [](DailySweepStarts& t) { t.minutes_later(); };

INSTANTIATE_TEST_SUITE_P(
    Clocks, DailySweepStarts,
    ::testing::Values(
        // The calendar clock set eight days ahead, the boot clock not moved: no time passed, and
        // no start of this boot believes the clock, however often the program is started.
        StartCase{"EightDaysAheadThreeStartsOnOneBoot",
                  {{"m-fresh", 0.01}, {"m-six", 6}},
                  [](DailySweepStarts& t) { t.store_recent_pass(); },
                  {{[](DailySweepStarts& t) { t.clock->set_wall(t.clock->wall_now() + 24h * 8); }, {"m-fresh", "m-six"}},
                   {kMinutesLater, {"m-fresh", "m-six"}},
                   {kMinutesLater, {"m-fresh", "m-six"}}},
                  3},
        // The computer was off three days (a new boot): the first start ages as of the last pass
        // plus a day, and believes the days a pass later, as a computer truly off is.
        StartCase{"OffThreeDaysThenThreeStarts",
                  {{"m-eight", 8}, {"m-two", 2}},
                  [](DailySweepStarts& t) {
                    t.clock->reboot("boot-after", 10min);
                    t.store_pass(t.true_now - 24h * 3, "boot-before", std::chrono::seconds(24h * 10));
                  },
                  {{kNoMove, {"m-eight", "m-two"}}, {kMinutesLater, {"m-two"}}, {kMinutesLater, {"m-two"}}},
                  1},
        // The calendar clock set back a year: everything looks newer (nothing is due, the meetings
        // lie after the clock), and the clock put right again is believed at once.
        StartCase{"SetBackAYearThenPutRight",
                  {{"m-eight", 8}, {"m-fresh", 0.01}},
                  [](DailySweepStarts& t) { t.store_recent_pass(); },
                  {{[](DailySweepStarts& t) { t.clock->set_wall(t.clock->wall_now() - 24h * 365); }, {"m-eight", "m-fresh"}},
                   {kMinutesLater, {"m-eight", "m-fresh"}},
                   {[](DailySweepStarts& t) { t.clock->set_wall(t.clock->wall_now() + 24h * 365); }, {"m-fresh"}}},
                  0}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Every retention setting of the privacy page changed while the clock is the one the daily pass
// refused: the pass at the change and the preview age meetings by the same vouched time, so
// nothing goes that the daily pass kept.
struct SettingCase {
  std::string name;
  json args;
};

class WrongClockSettings : public ClockedStarts, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(WrongClockSettings, DeleteNothingTheDailyPassKept) {
  const json& args = GetParam().args;
  open_database();
  ASSERT_TRUE(h.app().state().manage<brisel_core::sync::Clock>(clock));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_text", "7d"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "retention_audio", "7d"));
  add("m-fresh", 0.01, recordings(), {"audio.mp4", "meeting.md"});
  add("m-six", 6, recordings(), {"audio.mp4", "meeting.md"});
  store_recent_pass();
  clock->set_wall(clock->wall_now() + 24h * 8);
  start();
  ASSERT_EQ(log.count_starting("retention: the clock is "), 1u);

  const json view = call("api_set_retention", args);
  ASSERT_TRUE(view.is_object()) << view;
  for (const std::string id : {"m-fresh", "m-six"}) {
    EXPECT_TRUE(exists(id)) << id;
    EXPECT_EQ(entries(recordings() / id), (std::vector<std::string>{"audio.mp4", "meeting.md"})) << id;
  }
  EXPECT_EQ(log.count_starting("retention: the clock is "), 2u) << "the change's pass found the clock wrong too";
  EXPECT_EQ(call("api_preview_retention", {{"audio", "7d"}, {"text", "7d"}}), json::parse(R"({"sessions":0,"recordings":0})"));
}

INSTANTIATE_TEST_SUITE_P(
    EachSetting, WrongClockSettings,
    ::testing::Values(SettingCase{"AudioSevenDays", {{"audio", "7d"}}}, SettingCase{"AudioThirtyDays", {{"audio", "30d"}}},
                      SettingCase{"TextSevenDays", {{"text", "7d"}}}, SettingCase{"TextNinetyDays", {{"text", "90d"}}},
                      SettingCase{"DeleteAudioAfterOutcomeOn", {{"deleteAudioAfterOutcome", true}}},
                      SettingCase{"DeleteAudioAfterOutcomeOff", {{"deleteAudioAfterOutcome", false}}}, SettingCase{"NothingChanged", json::object()}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

}  // namespace daily_sweep_starts_test
}  // namespace
