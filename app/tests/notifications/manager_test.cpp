/*
 * Runs the notification manager against a counting plugin and a settings file in a scratch folder.
 * A case gets its manager from make(), with the settings as created, or from permitted(), which
 * first passes a changed record to update_settings; it then sends notifications built by of().
 * What happened is read from four places: the plugin's list, the captured log, the manager's copy
 * of the settings and the file. Copy and file are checked apart because a call may change one
 * without the other.
 */
#include "notifications/manager.h"

#include <thread>

#include "notification_fixture.h"
#include "shell/app_notices.h"
#include "support/log_capture.h"

namespace app_lib::notifications::manager {
namespace {

using types::Notification;
using types::NotificationPriority;
using types::NotificationType;
using Kind = NotificationType::Kind;

class ManagerTest : public test::NotificationTest {
 protected:
  // A failed create is recorded with its error text and gives null. EXPECT is used because ASSERT
  // contains a bare return, which does not compile in a function that returns a value.
  std::shared_ptr<NotificationManager> make() {
    auto made = NotificationManager::create(harness_.app());
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  // A manager with consent and permission recorded, and `change` applied to its settings.
  template <typename Change>
  std::shared_ptr<NotificationManager> permitted(Change change) {
    auto m = make();
    NotificationSettings s;
    s.consent_given = true;
    s.system_permission_granted = true;
    // Runs after the two grants above, so a change can take either of them back; the "no consent"
    // and "no permission" rows of GateTable depend on that order.
    change(s);
    EXPECT_TRUE(m->update_settings(s));
    return m;
  }
  // The title ends in the kind's numeric value, so notifications of different kinds have different
  // titles. The priority is written afterwards because it is not among the arguments given to
  // create.
  static Notification of(Kind kind, NotificationPriority priority = NotificationPriority::Normal) {
    Notification n = Notification::create("Title " + std::to_string(static_cast<int>(kind)), "Body", NotificationType::of(kind));
    n.priority = priority;
    return n;
  }
};

TEST_F(ManagerTest, GateTable) {
  using S = NotificationSettings;
  struct Case {
    const char* what;
    std::function<void(S&)> change;
    Kind kind;
    NotificationPriority priority;
    bool shown;
  };
  const auto none = [](S&) {};
  const auto Normal = NotificationPriority::Normal;
  // Rows that switch something off pick a kind governed by that switch, or one that must not be.
  // Manual do-not-disturb holds back even the High priority and the Test kind, and lets Critical
  // through.
  const std::vector<Case> cases = {
      {"permitted", none, Kind::RecordingPaused, Normal, true},
      {"no consent", [](S& s) { s.consent_given = false; }, Kind::RecordingPaused, Normal, false},
      {"no permission", [](S& s) { s.system_permission_granted = false; }, Kind::Test, Normal, false},
      {"manual dnd, high", [](S& s) { s.manual_dnd_mode = true; }, Kind::RecordingPaused, NotificationPriority::High, false},
      {"manual dnd, test", [](S& s) { s.manual_dnd_mode = true; }, Kind::Test, Normal, false},
      {"manual dnd, critical", [](S& s) { s.manual_dnd_mode = true; }, Kind::RecordingPaused, NotificationPriority::Critical, true},
      {"respected system dnd is never on", [](S& s) { s.respect_do_not_disturb = true; }, Kind::ImportFinished, Normal, true},
      {"paused off", [](S& s) { s.notification_preferences.show_recording_paused = false; }, Kind::RecordingPaused, Normal, false},
      {"resumed off", [](S& s) { s.notification_preferences.show_recording_resumed = false; }, Kind::RecordingResumed, Normal, false},
      {"transcription off", [](S& s) { s.notification_preferences.show_transcription_complete = false; }, Kind::TranscriptionComplete, Normal, false},
      {"reminders off", [](S& s) { s.notification_preferences.show_meeting_reminders = false; }, Kind::MeetingReminder, Normal, false},
      {"top-level reminders off plays no part", [](S& s) { s.meeting_reminders = false; }, Kind::MeetingReminder, Normal, true},
      {"errors off", [](S& s) { s.notification_preferences.show_system_errors = false; }, Kind::SystemError, Normal, false},
      {"import off", [](S& s) { s.notification_preferences.show_import_finished = false; }, Kind::ImportFinished, Normal, false},
      {"outcome follows transcription", [](S& s) { s.notification_preferences.show_transcription_complete = false; }, Kind::OutcomeReady, Normal, false},
      {"outcome ignores import", [](S& s) { s.notification_preferences.show_import_finished = false; }, Kind::OutcomeReady, Normal, true},
      {"test needs no switch",
       [](S& s) {
         // The six switches that the rows above turn off one at a time are all off here, so a Test
         // notification that still appears depends on none of them.
         auto& p = s.notification_preferences;
         p.show_recording_paused = p.show_recording_resumed = p.show_transcription_complete = p.show_meeting_reminders = p.show_system_errors =
             p.show_import_finished = false;
       },
       Kind::Test, Normal, true},
  };
  for (const auto& c : cases) {
    auto m = permitted(c.change);
    // The plugin is shared by all rows and its list only grows, so each row counts from where the
    // last one ended. After the first row the count is 1; "no consent" starts at 1, stays at 1 and
    // gives 0.
    const auto before = plugin_->count();
    // A notification held back by the settings is still a success, so the result cannot tell the
    // rows apart; only the plugin's count can.
    ASSERT_TRUE(m->show_notification(of(c.kind, c.priority))) << c.what;
    EXPECT_EQ(plugin_->count() - before, c.shown ? 1u : 0u) << c.what;
  }
}

TEST_F(ManagerTest, FreshInstallHoldsBackButTheTestNotificationGoesStraightThrough) {
  test_support::LogCapture log;
  auto m = make();
  ASSERT_TRUE(m->show_notification(of(Kind::ImportFinished)));
  EXPECT_EQ(plugin_->count(), 0u);
  EXPECT_EQ(log.count("Skipping a notification due to settings"), 1u);

  // Both managers share the plugin and the first one added nothing, so the count of 1 below
  // belongs to the test notification alone. It goes out without the manager becoming initialized.
  auto fresh = make();
  ASSERT_TRUE(fresh->show_test_notification());
  EXPECT_FALSE(fresh->is_initialized());
  ASSERT_EQ(plugin_->count(), 1u);
  EXPECT_EQ(plugin_->shown()[0].title, "Brisel");
  EXPECT_EQ(plugin_->shown()[0].body, "This is a test notification to verify the system is working correctly");
}

TEST_F(ManagerTest, PluginGetsSubtitleBodyActionTypeAndExtrasOnly) {
  auto m = permitted([](NotificationSettings&) {});
  Notification n = of(Kind::Test);
  n.subtitle = "Sub";
  n.action_type_id = "outcome-ready-open";
  n.extra = {{"kind", "outcome_ready"}, {"meetingId", "m1"}};
  n.icon = "icon";
  ASSERT_TRUE(m->show_notification(n));
  ASSERT_EQ(plugin_->count(), 1u);
  const auto shown = plugin_->shown()[0];
  // Subtitle and body arrive as one text, joined by a line break, with the subtitle first.
  EXPECT_EQ(shown.body, "Sub\nBody");
  EXPECT_EQ(shown.action_type_id, "outcome-ready-open");
  EXPECT_EQ(shown.extras, (std::vector<std::pair<std::string, std::string>>{{"kind", "outcome_ready"}, {"meetingId", "m1"}}));

  // The plugin fails each show from here on. Its reason must reach the caller behind the manager's
  // own prefix.
  plugin_->fail_with("no daemon");
  auto failed = m->show_notification(of(Kind::Test));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to show notification: no daemon");
}

TEST_F(ManagerTest, ConcurrentFirstInitializeAsksOnce) {
  test_support::LogCapture log;
  auto m = make();
  std::vector<std::thread> callers;
  // The threads may overlap or run one after another; the counts below must hold either way. All
  // four calls must succeed, including those that find the work done or under way.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_TRUE(m->initialize()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(log.count("Requesting notification permission"), 1u);
  EXPECT_EQ(log.count("Notification system initialized successfully"), 1u);
  EXPECT_TRUE(m->is_initialized());
  // The permission went to the file, not to the manager's copy.
  EXPECT_TRUE(file_json()["system_permission_granted"].get<bool>());
  EXPECT_FALSE(m->get_settings().system_permission_granted);
}

TEST_F(ManagerTest, ReminderLimitAndWholeRecordReplacement) {
  auto m = permitted([](NotificationSettings&) {});
  NotificationSettings at_limit;
  // The limit is inclusive: 24 hours times 60 is 1440 minutes, which is accepted, while 1441 below
  // is not.
  at_limit.notification_preferences.meeting_reminder_minutes = {1440};
  ASSERT_TRUE(m->update_settings(at_limit));
  // Nothing is merged: the record's own consent (false) replaces the copy's.
  EXPECT_FALSE(m->get_settings().consent_given);

  NotificationSettings over;
  // One entry over the limit refuses the whole record: the valid 5 is not kept either, so the copy
  // still holds {1440} and the file does not change.
  over.notification_preferences.meeting_reminder_minutes = {5, 1441};
  const std::string file_before = file_text();
  auto refused = m->update_settings(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Meeting reminder cannot be more than 24 hours (1440 minutes)");
  EXPECT_EQ(m->get_settings().notification_preferences.meeting_reminder_minutes, std::vector<std::uint64_t>{1440});
  EXPECT_EQ(file_text(), file_before);
}

TEST_F(ManagerTest, StatsAndPermissionFollowTheCopy) {
  auto m = permitted([](NotificationSettings& s) {
    // The two reminder settings disagree on purpose. The stats must report true, which is the
    // value under notification_preferences, not this one.
    s.meeting_reminders = false;
    s.notification_preferences.show_meeting_reminders = true;
    s.system_permission_granted = false;
  });
  // The copy starts without the permission, so the true values below come from this call. Unlike
  // initialize, it updates the manager's copy as well as the file.
  auto granted = m->request_permission();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(*granted);
  EXPECT_TRUE(m->get_settings().system_permission_granted);
  EXPECT_TRUE(file_json()["system_permission_granted"].get<bool>());
  ASSERT_TRUE(m->set_manual_dnd(true));
  nlohmann::json stats = m->get_stats();
  // Compared as parsed JSON, so key order does not matter, but an extra or missing key fails.
  EXPECT_EQ(stats, nlohmann::json::parse(
                       R"({"consent_given":true,"system_permission_granted":true,"manual_dnd_active":true,"system_dnd_active":false,"meeting_reminders_enabled":true})"));
}

TEST_F(ManagerTest, FailedWriteLeavesTheCopy) {
  shell::app_notices::Scope notices;  // the settings that cannot be written are told once
  // The manager is made before the folder takes the file's place, so only the saves run into it.
  auto m = make();
  // A folder where the file should be: every save fails.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directories(settings_file());
  EXPECT_FALSE(m->set_consent(true));
  EXPECT_FALSE(m->set_manual_dnd(true));
  // Both flags start as false, so a true here would mean that the copy was changed although the
  // save failed.
  EXPECT_FALSE(m->get_settings().consent_given);
  EXPECT_FALSE(m->get_settings().manual_dnd_mode);
}

}  // namespace
}  // namespace app_lib::notifications::manager
