/*
 * Calls the notification commands by name, as the frontend would, and checks the reply, the
 * settings file, the manager slot and what reached the counting plugin. Until a command such as
 * start_notification_system has filled the slot, settings are read from the file and commands that
 * need the manager fail. From then on a notification goes from the command through the manager,
 * which holds it back without consent, to the plugin. The later tests send app events instead,
 * which the registered listeners turn into notifications only while the app is in the background.
 * Listeners may finish after emit returns, so those tests wait for the plugin's count or a log
 * line.
 */
#include "notifications/commands.h"

#include "foreground/foreground.h"
#include "notification_fixture.h"
#include "notifications/notification_system.h"
#include "notifications/events.h"
#include "database/state.h"
#include "preferences/onboarding.h"
#include "startup/setup.h"
#include "shell/store.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace app_lib::notifications::commands {
namespace {

using settings::NotificationSettings;

// The harness, slot, plugin and settings file helpers come from the base fixture; this class adds
// the calls that expect success or failure, and the sample arguments.
class CommandsTest : public test::NotificationTest {
 protected:
  // The foreground flag belongs to the process, not to the app under test, so a test that moved to
  // the background would otherwise pass that state on to the next one.
  void TearDown() override { brisel_core::foreground::set_foreground(true); }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed call is recorded and gives null, so the test carries on.
  nlohmann::json call_ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = harness_.call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error().dump();
    return reply ? *reply : nlohmann::json();
  }
  // The error has to be a JSON string, as get<std::string> throws on anything else. An unexpected
  // success is recorded and gives an empty string.
  std::string call_error(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = harness_.call(name, std::move(args));
    EXPECT_FALSE(reply) << name;
    return reply ? std::string() : reply.error().get<std::string>();
  }
  // Starts from the default settings so that every field is present, with consent and permission
  // on, so that storing the result does not withdraw them by accident.
  static nlohmann::json settings_with_reminders(std::vector<std::uint64_t> minutes) {
    NotificationSettings s;
    s.consent_given = true;
    s.system_permission_granted = true;
    s.notification_preferences.meeting_reminder_minutes = std::move(minutes);
    return nlohmann::json::parse(s.to_json());
  }
  // The variant names are matched by exact case: "Normal" reads, while "normal" is refused in a
  // later test.
  static nlohmann::json notification(const std::string& title) {
    return {{"title", title}, {"body", "B"}, {"notification_type", "Test"}, {"priority", "Normal"},
            {"timeout", "Default"}, {"sound", true}, {"actions", nlohmann::json::array()}};
  }
};

TEST_F(CommandsTest, BeforeStartSettingsComeFromTheFileAndManagerCommandsFail) {
  EXPECT_EQ(call_ok("get_notification_settings"), nlohmann::json::parse(NotificationSettings{}.to_json()));
  // Reading the settings must not create the file; the defaults are only returned.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_EQ(call_ok("notification_permission_state"), "granted");
  EXPECT_EQ(call_ok("is_notification_system_ready"), false);

  // The arguments are valid ones, so the missing manager is the only reason left for each refusal.
  // Five minutes, for instance, is within the reminder limit.
  const std::vector<std::pair<std::string, nlohmann::json>> manager_backed = {
      {"get_notification_stats", {}},          {"clear_notifications", {}},
      {"set_notification_consent", {{"consent", true}}},
      {"set_manual_dnd", {{"enabled", true}}}, {"get_system_dnd_status", {}},
      {"is_dnd_active", {}},                   {"show_test_notification", {}},
      {"show_notification", {{"notification", notification("T")}}},
      {"request_notification_permission", {}}, {"set_notification_settings", {{"settings", settings_with_reminders({5})}}},
  };
  for (const auto& [name, args] : manager_backed) {
    // Entries without arguments hold a null, which is turned into the empty object that a call
    // without arguments passes.
    EXPECT_EQ(call_error(name, args.is_null() ? nlohmann::json::object() : args), "Notification manager not initialized") << name;
  }
  EXPECT_EQ(plugin_->count(), 0u);
}

TEST_F(CommandsTest, StartRecordsConsentAndPermissionAndASecondStartTouchesNothing) {
  // The file starts with the defaults, in which consent is off, so the true values read back below
  // can only come from the start.
  write_file(NotificationSettings{}.to_pretty_json());
  test_support::LogCapture log;
  EXPECT_TRUE(call_ok("start_notification_system").is_null());
  EXPECT_EQ(call_ok("is_notification_system_ready"), true);
  // Without a notification service on the bus nothing would show: not ready, whatever the manager.
  plugin_->set_service_ready(false);
  EXPECT_EQ(call_ok("is_notification_system_ready"), false);
  plugin_->set_service_ready(true);
  EXPECT_TRUE(file_json()["consent_given"].get<bool>());
  EXPECT_TRUE(file_json()["system_permission_granted"].get<bool>());
  const auto stats = call_ok("get_notification_stats");
  EXPECT_TRUE(stats["consent_given"].get<bool>());
  EXPECT_TRUE(stats["system_permission_granted"].get<bool>());
  EXPECT_EQ(stats["system_dnd_active"], false);
  EXPECT_EQ(call_ok("get_system_dnd_status"), false);
  const auto lines = log.lines();
  const auto manager_done = std::find(lines.begin(), lines.end(), "Notification system initialized successfully");
  const auto start_done = std::find(lines.begin(), lines.end(), "Notification system initialized with default permissions");
  // A missing line is found as end(). If the manager's line is missing this comparison fails, but
  // a missing start line would pass it, which is why the next check is needed.
  EXPECT_LT(manager_done, start_done);
  EXPECT_NE(start_done, lines.end());

  // Withdrawn consent stays withdrawn through a second start in the same run.
  call_ok("set_notification_consent", {{"consent", false}});
  // The address is kept to show that the second start leaves the same manager in place instead of
  // building a new one.
  auto* first = slot_->manager.get();
  // Taken after consent was withdrawn, so an unchanged text also shows that the second start did
  // not grant it again.
  const std::string file_before = file_text();
  EXPECT_TRUE(call_ok("start_notification_system").is_null());
  EXPECT_EQ(slot_->manager.get(), first);
  EXPECT_EQ(file_text(), file_before);
  EXPECT_EQ(call_ok("get_notification_stats")["consent_given"], false);
  EXPECT_EQ(log.count("Initializing notification system..."), 3u);  // two starts, one manager's initialize
}

TEST_F(CommandsTest, StartsAtLaunchOnlyOnceOnboardingIsComplete) {
  ASSERT_TRUE(harness_.app().state().manage(std::make_shared<shell::Stores>(harness_.data_dir())));
  auto status = onboarding::OnboardingStatus::make_default();
  status.completed = true;
  // The completed status has to be stored before the startup step runs, since that step decides by
  // it.
  ASSERT_TRUE(onboarding::save_onboarding_status(harness_.app(), status));
  setup::StartupSteps::defaults().start_deferred_notifications(harness_.app());
  // Waits instead of checking once, as the deferred start may still be under way when the step
  // returns.
  EXPECT_TRUE(test_support::eventually([&] { return commands::is_notification_system_ready(*slot_); }));
}

TEST_F(CommandsTest, SettingsCommandsKeepTheReminderLimitAndReplaceEveryField) {
  call_ok("start_notification_system");
  // 1440 minutes, exactly 24 hours, is the highest value accepted; 1441 is refused below.
  call_ok("set_notification_settings", {{"settings", settings_with_reminders({5, 1440})}});
  EXPECT_EQ(call_ok("get_notification_settings")["notification_preferences"]["meeting_reminder_minutes"], nlohmann::json({5, 1440}));

  // A refused update must change nothing, so both the file and the settings in use are compared
  // with what they held before.
  const std::string file_before = file_text();
  EXPECT_EQ(call_error("set_notification_settings", {{"settings", settings_with_reminders({1441})}}),
            "Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)");
  EXPECT_EQ(file_text(), file_before);
  EXPECT_EQ(call_ok("get_notification_settings")["notification_preferences"]["meeting_reminder_minutes"], nlohmann::json({5, 1440}));

  auto off = settings_with_reminders({5});
  off["consent_given"] = false;
  off["manual_dnd_mode"] = true;
  call_ok("set_notification_settings", {{"settings", off}});
  // Comparing the whole object shows that the settings are replaced and not merged: the reminders
  // are now [5], with nothing left of the earlier [5, 1440].
  EXPECT_EQ(call_ok("get_notification_settings"), off);
  EXPECT_EQ(call_ok("is_dnd_active"), true);
}

// Unlike start_notification_system, this way in records the system permission but leaves consent
// as it was.
TEST_F(CommandsTest, ManualInitialisationRecordsNoConsent) {
  EXPECT_TRUE(call_ok("initialize_notification_manager_manual").is_null());
  EXPECT_EQ(call_ok("is_notification_system_ready"), true);
  EXPECT_EQ(call_ok("get_notification_stats")["consent_given"], false);
  EXPECT_TRUE(file_json()["system_permission_granted"].get<bool>());
  // Without consent the command still succeeds, and the notification is dropped quietly. Only the
  // plugin's count tells the two outcomes apart.
  call_ok("show_notification", {{"notification", notification("Held back")}});
  EXPECT_EQ(plugin_->count(), 0u);
  // A notification argument that does not read is refused before the command runs.
  auto bad = notification("x");
  bad["priority"] = "normal";
  EXPECT_NE(call_error("show_notification", {{"notification", bad}}).find("unknown variant `normal`"), std::string::npos);
}

TEST_F(CommandsTest, ManualInitialisationWithoutAConfigFolderLeavesTheSlotEmpty) {
  // The value is copied before the variable is removed, because the pointer from getenv need not
  // stay valid after that.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string error = call_error("initialize_notification_manager_manual");
  // HOME is put back before the checks, so a failing check cannot leave the rest of the process
  // without it.
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(error, "Failed to initialize notification manager: Could not find config directory");
  // A failed initialisation must leave the slot empty, since a filled slot is what the other
  // commands take as started.
  EXPECT_EQ(slot_->manager, nullptr);
}

TEST_F(CommandsTest, TestNotificationWithAutoConsentStartsTheManagerAndShowsOnce) {
  EXPECT_TRUE(call_ok("test_notification_with_auto_consent").is_null());
  // Has to be an ASSERT, as the next line reads the first element.
  ASSERT_EQ(plugin_->count(), 1u);
  EXPECT_EQ(plugin_->shown()[0].title, "Brisel");
  EXPECT_TRUE(file_json()["consent_given"].get<bool>());
  EXPECT_TRUE(file_json()["system_permission_granted"].get<bool>());

  // The plugin's own reason must come through to the caller, behind the two prefixes added on the
  // way.
  plugin_->fail_with("no daemon");
  EXPECT_EQ(call_error("show_test_notification"), "Failed to show test notification: Failed to show notification: no daemon");
  EXPECT_TRUE(call_ok("clear_notifications").is_null());
}

// Listeners: a finished import and a call interruption raise a notification in the background only.
TEST_F(CommandsTest, ListenersRaiseInTheBackgroundOnly) {
  // Registered before the start, so the listeners have to look up the manager when an event
  // arrives.
  events::listen(harness_.app());
  call_ok("start_notification_system");
  auto& app = harness_.app();

  brisel_core::foreground::set_foreground(true);
  app.emit("import-complete", {{"title", "Seen"}});
  app.emit("recording-session-event", {{"kind", "interruption_began"}});

  brisel_core::foreground::set_foreground(false);
  // Only the exact kind "interruption_began" counts: another kind, a capital, a trailing space and
  // a shortened form are all ignored.
  for (const char* kind : {"interruption_ended", "Interruption_began", "interruption_began ", "interruption"}) {
    app.emit("recording-session-event", {{"kind", kind}});
  }
  // A payload that is not an object must be passed over without stopping the listener, which the
  // valid event after it shows.
  app.emit("recording-session-event", "not json");
  app.emit("recording-session-event", {{"kind", "interruption_began"}});
  ASSERT_TRUE(test_support::eventually([&] { return plugin_->count() == 1; }));

  // The title is trimmed, with the no-break space counted as white space. An empty, missing,
  // non-string or unreadable title falls back to "Your import", so a finished import is still
  // announced.
  const std::vector<std::pair<nlohmann::json, std::string>> imports = {
      {{{"title", " \n Weekly sync\t"}}, "Weekly sync is imported"},
      {{{"title", ""}}, "Your import is imported"},
      {{{"title", " \u00a0 "}}, "Your import is imported"},
      {nlohmann::json::object(), "Your import is imported"},
      {{{"title", 5}}, "Your import is imported"},
      {"{not json", "Your import is imported"},
  };
  for (const auto& [payload, title] : imports) app.emit("import-complete", payload);
  ASSERT_TRUE(test_support::eventually([&] { return plugin_->count() == 1 + imports.size(); }));

  // A multiset, because the order of arrival is not relied on and "Your import is imported" is due
  // five times. With the call interruption that makes seven titles, and a stray "Seen" from the
  // foreground would break the match.
  std::multiset<std::string> titles;
  for (const auto& n : plugin_->shown()) titles.insert(n.title);
  std::multiset<std::string> expected{"Recording paused by a call"};
  for (const auto& [payload, title] : imports) expected.insert(title);
  EXPECT_EQ(titles, expected);
  for (const auto& n : plugin_->shown()) {
    EXPECT_EQ(n.body, n.title == "Recording paused by a call" ? "Open Brisel to resume it." : "The transcript is ready to read.");
  }
}

// An import's notification carries its meeting's id, so that a removal of the meeting closes it,
// and is raised from the meeting as stored: under its changed title, or not at all once it is gone.
TEST_F(CommandsTest, AnImportsNotificationCarriesItsMeetingAsStored) {
  ASSERT_TRUE(harness_.open_database());
  auto pool = harness_.app().state().get<state::AppState>()->pool();
  // The stored title differs from the one the event carries, so the title shown tells which of the
  // two was used.
  ASSERT_TRUE((*pool->acquire())->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Call with [removed]', '2026-05-01T09:00:00+00:00', '2026-05-01T09:00:00+00:00')"));
  events::listen(harness_.app());
  call_ok("start_notification_system");
  brisel_core::foreground::set_foreground(false);
  // This id has no row in the table, so the event must raise nothing and the count must still come
  // to 1.
  harness_.app().emit("import-complete", {{"meeting_id", "gone"}, {"title", "Deleted meanwhile"}});
  harness_.app().emit("import-complete", {{"meeting_id", "m1"}, {"title", "Call with Anna"}});
  ASSERT_TRUE(test_support::eventually([&] { return plugin_->count() == 1; }));
  const auto shown = plugin_->shown()[0];
  EXPECT_EQ(shown.title, "Call with [removed] is imported");
  // The meeting's id is the only extra expected; the comparison fails on an additional pair as
  // well as on a missing one.
  EXPECT_EQ(shown.extras, (std::vector<std::pair<std::string, std::string>>{{"meetingId", "m1"}}));
}

TEST_F(CommandsTest, ListenersDropWhatArrivesBeforeTheStart) {
  test_support::LogCapture log;
  events::listen(harness_.app());
  brisel_core::foreground::set_foreground(false);
  harness_.app().emit("import-complete", {{"title", "Early"}});
  // The log line shows that the listener has already dealt with the event. Starting without this
  // wait could let the event find a manager and raise its notification after all.
  EXPECT_TRUE(test_support::eventually([&] { return log.count("notifications::events: manager not initialised yet") == 1; }));
  call_ok("start_notification_system");
  // What came too early is dropped, not queued for the manager that starts later.
  EXPECT_EQ(plugin_->count(), 0u);
}

}  // namespace
}  // namespace app_lib::notifications::commands
