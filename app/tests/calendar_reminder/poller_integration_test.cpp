// The poll loop on the manual clock against both calendar providers on 127.0.0.1: when it asks,
// what it reminds, and what "Record" on a reminder starts.
#include <gtest/gtest.h>

#include "audio/recording/recording_extras.h"
#include "calendar/sign_in_fixture.h"
#include "calendar_reminder/poller.h"
#include "database/repositories/calendar.h"
#include "database/repositories/microsoft_calendar.h"
#include "meeting_detector/scripted_banners.h"
#include "recording_session/recording_control.h"
#include "settings/notifications.h"
#include "support/eventually.h"
#include "support/fake_recording.h"
#include "support/fake_window_host.h"

namespace app_lib::calendar_reminder::poller {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::to_json_text;
using brisel_core::database::repositories::calendar::CalendarRepository;
using brisel_core::database::repositories::calendar::NewConnection;
using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;
using brisel_core::settings::notifications::NotificationSettings;
using meeting_detector::BannerAnswer;
using test_support::eventually;
using namespace std::chrono;
using namespace std::chrono_literals;

// The given time of day on 4 May 2026, UTC. The Microsoft bodies below spell out the same date, so
// at(10, 0, 0) and their 10:00:00 name the same second.
DateTimeUtc at(int h, int m, int s) {
  return time_point_cast<DateTimeUtc::duration>(sys_days{year{2026} / 5 / 4} + hours(h) + minutes(m) + seconds(s));
}

class PollerTest : public calendar::test::SignInTest {
 protected:
  // The base set-up goes first because it manages the seams and opens the database that the rest
  // builds on. The poller is not started here: each test first stores its connections, events and
  // settings, then calls start_at.
  void SetUp() override {
    SignInTest::SetUp();
    clock->set_wall(at(9, 0, 0));
    config_ = h.root() / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    write_settings(NotificationSettings{});
    auto& state = h.app().state();
    ASSERT_TRUE(state.manage<brisel_core::sync::Clock>(clock));
    ASSERT_TRUE(state.manage(std::make_shared<meeting_detector::BannerSeams>(
        meeting_detector::BannerSeams{[this](const std::string& t, const std::string& m) { return banners.present(t, m); }})));
    ASSERT_TRUE(state.manage(std::make_shared<RecordingCalls>(recording.calls())));
    h.app().set_window_host(&windows);
  }
  void TearDown() override {
    banners.close_all();
    // The reminder tasks use this fixture's members: they end before the members go.
    h.runtime().shutdown();
    // The window host belongs to this class and is destroyed before the base's harness, so the app
    // must let go of the pointer here, once nothing runs on the runtime any more.
    h.app().set_window_host(nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
    SignInTest::TearDown();
  }

  // Replaces the whole file, and the temporary stream closes it at the end of the statement, so a
  // cycle run afterwards reads complete text. Tests call it between cycles to change settings
  // while the poller runs.
  void write_settings(const NotificationSettings& settings) {
    fs::create_directories(config_ / "brisel");
    std::ofstream(config_ / "brisel" / "notifications.json") << settings.to_pretty_json();
  }
  NotificationSettings with_lead(std::uint64_t lead) {
    NotificationSettings s;
    s.notification_preferences.meeting_reminder_minutes = {lead};
    return s;
  }

  // Stores one account per provider. The tokens expire 48 hours after the manual clock's time, far
  // beyond the few minutes a test advances, so expiry plays no part in the cycles.
  void connect_both() {
    const DateTimeUtc now = time_point_cast<DateTimeUtc::duration>(clock->wall_now());
    ASSERT_TRUE(CalendarRepository::upsert_connection(*db->pool(), *secrets, NewConnection{"ada@example.com", "tok-g", "r", now + 48h, "s", now}));
    ASSERT_TRUE(MicrosoftCalendarRepository::upsert_connection(*db->pool(), *secrets,
                                                               NewConnection{"grace@example.com", "tok-m", "r", now + 48h, "s", now}));
  }
  // One item of a Google events list, 30 minutes long. `extra` is pasted in right after the end
  // object, so it must bring its own leading comma, as in ,"hangoutLink":"...".
  static std::string google_event(const std::string& id, DateTimeUtc start, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","summary":"Standup","start":{"dateTime":")" + to_json_text(start) + R"("},"end":{"dateTime":")" +
           to_json_text(start + 30min) + R"("})" + extra + "}";
  }
  void google_events(const std::string& items) { provider.google_events.body = R"({"items":[)" + items + "]}"; }

  // Starts the poller with its clock at `first_cycle` minus one minute, and runs the first cycle.
  void start_at(DateTimeUtc first_cycle) {
    clock->set_wall(first_cycle - 60s);
    start(h.app());
    cycle();
  }
  // The next cycle, a minute after the last one ended; done once the next one is set.
  void cycle() {
    // The poller must already be waiting when the clock moves: a timer set after the advance would
    // count from the new time and the cycle would not run. A failed assertion here leaves only
    // this helper, not the calling test.
    ASSERT_TRUE(clock->await_timers(1));
    clock->advance(kCycleInterval);
    // The next timer shows that the cycle's requests are over, but a reminder runs in a task of
    // its own, so tests wait for an expected banner with `eventually`.
    ASSERT_TRUE(clock->await_timers(1));
  }

  fs::path config_;
  meeting_detector::test::ScriptedBanners banners;
  test_support::FakeRecording recording;
  test_support::FakeWindowHost windows;
};

TEST_F(PollerTest, ALateCycleRemindsOnceAndRecordStartsALinkedRecording) {
  connect_both();
  // The list stays open here and gets its closing bracket when the event is built. It holds 25
  // addresses, more than the 20 that the recording's link keeps.
  std::string attendees = R"(,"hangoutLink":"https://meet.google.com/abc-defg-hij","attendees":[)";
  for (int i = 0; i < 25; ++i) attendees += std::string(i ? "," : "") + R"({"email":"p)" + std::to_string(i) + R"(@example.com"})";
  google_events(google_event("g-1", at(10, 0, 0), attendees + "]"));

  start_at(at(9, 54, 50));  // reminder time 09:55:00 is still ahead
  EXPECT_EQ(banners.count(), 0u);
  EXPECT_EQ(provider.events_asked().size(), 2u) << "Google and Microsoft, once each";
  // The next cycle comes 90 s later instead of 60 s: it still reminds.
  clock->set_wall(at(9, 55, 20));
  // Runs at 09:56:20, after the reminder minute 09:55:00 to 09:55:59. The event still counts
  // because the previous cycle, at 09:54:50, came before that minute.
  cycle();
  ASSERT_TRUE(eventually([&] { return banners.count() == 1; }));
  // Cycles at 09:57:20 and 09:58:20 must add no second banner for the same start and lead.
  cycle();
  cycle();
  EXPECT_EQ(banners.count(), 1u);
  EXPECT_EQ(banners.shown()[0].title, "Standup starts in 5 minutes");
  EXPECT_EQ(banners.shown()[0].message, "Google Meet call. Record from here.");

  banners.answer(0, BannerAnswer::Record);
  ASSERT_TRUE(eventually([&] { return recording.started == 1; }));
  EXPECT_EQ(recording.starts, std::vector<std::string>{"defaults Standup"});
  auto link = audio::recording_extras::take_calendar_event(h.app());
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["id"], "g-1");
  EXPECT_EQ((*link)["source"], "google");
  ASSERT_EQ((*link)["attendees"].size(), 20u);
  EXPECT_EQ((*link)["attendees"][0], "p0@example.com");
}

// Both events start at 10:00:00, and a start with a given lead reminds once whatever its calendar.
// The Google event is the one kept, as the title shows.
TEST_F(PollerTest, GoogleAndMicrosoftEventsInTheSameSecondGiveOneReminder) {
  connect_both();
  google_events(google_event("g-1", at(10, 0, 0)));
  provider.graph_events.body = R"({"value":[{"id":"m1","subject":"Sync","start":{"dateTime":"2026-05-04T10:00:00.0000000"},
      "end":{"dateTime":"2026-05-04T11:00:00.0000000"},"onlineMeeting":{"joinUrl":"https://teams.microsoft.com/l/x"}}]})";
  start_at(at(9, 55, 30));
  ASSERT_TRUE(eventually([&] { return banners.count() == 1; }));
  cycle();
  EXPECT_EQ(banners.count(), 1u);
  EXPECT_EQ(banners.shown()[0].title, "Standup starts in 5 minutes");
}

TEST_F(PollerTest, ALeadChangeRemindsAgain) {
  connect_both();
  // The capitals in the host keep the link from being recognised as Google Meet, so the banner has
  // the text for an event without a link.
  google_events(google_event("g-1", at(10, 0, 0), R"(,"hangoutLink":"https://Meet.Google.com/x")"));
  write_settings(with_lead(10));
  start_at(at(9, 50, 10));
  ASSERT_TRUE(eventually([&] { return banners.count() == 1; }));
  EXPECT_EQ(banners.shown()[0].title, "Standup starts in 10 minutes");
  EXPECT_EQ(banners.shown()[0].message, "No link on the invite, so record the room from here.");
  // A reminder is remembered by start and lead together. With 10 minutes it was due at 09:50:00;
  // with 5 it is due at 09:55:00 and counts as a new one.
  write_settings(with_lead(5));
  clock->set_wall(at(9, 54, 10));
  cycle();  // 09:55:10
  ASSERT_TRUE(eventually([&] { return banners.count() == 2; }));
  EXPECT_EQ(banners.shown()[1].title, "Standup starts in 5 minutes");
}

TEST_F(PollerTest, SwitchesAndTheWindowDecideWhetherAnythingIsAsked) {
  connect_both();
  google_events(google_event("g-1", at(10, 0, 0)));
  NotificationSettings off;
  off.notification_preferences.show_meeting_reminders = false;
  write_settings(off);
  start_at(at(9, 55, 10));
  EXPECT_TRUE(provider.events_asked().empty()) << "reminders off";

  // Built from the defaults, so reminders are on again and only the switch for a closed window is
  // off.
  NotificationSettings closed_off;
  closed_off.notification_preferences.show_reminders_when_window_closed = false;
  write_settings(closed_off);
  windows.set_hidden("main", true);
  cycle();
  EXPECT_TRUE(provider.events_asked().empty()) << "main window hidden";

  windows.set_hidden("main", false);
  cycle();
  // The provider's list is never cleared, so the counts add up: each cycle that asks adds two
  // requests, one per calendar.
  EXPECT_EQ(provider.events_asked().size(), 2u) << "main window shown";

  write_settings(NotificationSettings{});
  windows.set_hidden("main", true);
  cycle();
  EXPECT_EQ(provider.events_asked().size(), 4u) << "hidden, but reminding while closed";
}

TEST_F(PollerTest, UnreadableSettingsWarnAndSkipTheCycle) {
  connect_both();
  // Overwrites the valid defaults that SetUp wrote.
  std::ofstream(config_ / "brisel" / "notifications.json") << "{not json";
  start_at(at(9, 55, 10));
  EXPECT_TRUE(provider.events_asked().empty());
  EXPECT_NE(logs().find("Calendar reminder poller: failed to load notification settings, skipping cycle"), std::string::npos);
}

TEST_F(PollerTest, ACalendarThatFailsIsWarnedAndTheOthersStillRemind) {
  connect_both();
  provider.google_events = {500, R"({"error":"boom"})"};
  provider.graph_events.body = R"({"value":[{"id":"m1","subject":"Sync","start":{"dateTime":"2026-05-04T10:00:00.0000000"},
      "end":{"dateTime":"2026-05-04T11:00:00.0000000"}}]})";
  start_at(at(9, 55, 10));
  ASSERT_TRUE(eventually([&] { return banners.count() == 1; }));
  EXPECT_EQ(banners.shown()[0].title, "Sync starts in 5 minutes");
  // Only the fixed start of the line is compared; the error's own text follows the colon.
  EXPECT_NE(logs().find("Calendar reminder poller: failed to fetch Google calendar events: "), std::string::npos);
}

}  // namespace
}  // namespace app_lib::calendar_reminder::poller
