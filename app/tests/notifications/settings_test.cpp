#include "notifications/settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "notification_fixture.h"
#include "shell/app_notices.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace app_lib::notifications::settings {
namespace {

using NotificationSettingsStore = test::NotificationTest;

TEST_F(NotificationSettingsStore, WithoutAFileLoadsDefaultsAndCreatesNone) {
  test_support::LogCapture log;
  auto store = ConsentManager::create(harness_.app());
  ASSERT_TRUE(store) << store.error();
  auto loaded = store->load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->to_json(), NotificationSettings{}.to_json());
  EXPECT_EQ(log.count("No notification settings file found, using defaults"), 1u);
  EXPECT_FALSE(store->has_consent());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(NotificationSettingsStore, SetConsentCreatesTheFileWithDefaultsAndConsent) {
  auto store = ConsentManager::create(harness_.app());
  ASSERT_TRUE(store->set_consent(true));
  NotificationSettings expected;
  expected.consent_given = true;
  EXPECT_EQ(file_text(), expected.to_pretty_json());
  EXPECT_TRUE(store->has_consent());
  // Nothing but the file is left in the folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file().parent_path()), {}), 1);
}

TEST_F(NotificationSettingsStore, ExtraKeyLoadsAndIsDroppedOnSave) {
  auto with_extra = nlohmann::json::parse(NotificationSettings{}.to_json());
  with_extra["future_switch"] = true;
  write_file(with_extra.dump());
  auto store = ConsentManager::create(harness_.app());
  auto loaded = store->load_settings();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(store->set_manual_dnd_mode(true));
  EXPECT_FALSE(file_json().contains("future_switch"));
  EXPECT_TRUE(file_json()["manual_dnd_mode"].get<bool>());
}

TEST_F(NotificationSettingsStore, UnreadableFilesFailToLoadAndFlagSettersReplaceThem) {
  auto missing_key = nlohmann::json::parse(NotificationSettings{}.to_json());
  missing_key.erase("consent_given");
  for (const std::string& text : {std::string("not json"), missing_key.dump(), std::string(), std::string("[1, 2, 3]")}) {
    write_file(text);
    auto store = ConsentManager::create(harness_.app());
    EXPECT_FALSE(store->load_settings()) << text;
    EXPECT_FALSE(store->has_consent()) << text;
    // The file is not replaced by reading it, and is kept as found before anything replaces it.
    EXPECT_EQ(file_text(), text);
    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(settings_file().parent_path())) {
      if (!e.path().filename().string().starts_with("notifications-damaged-")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      copies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(std::find(copies.begin(), copies.end(), text), copies.end()) << text;
    auto migrated = store->get_settings_with_migration();
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(file_text(), NotificationSettings{}.to_pretty_json()) << text;
  }
}

// notifications.json could not be read when the run began (a folder at its name: EISDIR) and reads
// again later: the choices it holds answer, and no save of this run (one switch, or the manager's
// whole copy made from the defaults) goes over them.
TEST_F(NotificationSettingsStore, AFileThatCouldNotBeReadTakesNoSaveForTheRestOfTheRun) {
  shell::app_notices::Scope notices;
  std::filesystem::create_directories(settings_file());
  auto store = ConsentManager::create(harness_.app());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->load_settings()->to_json(), NotificationSettings{}.to_json());
  EXPECT_FALSE(store->set_manual_dnd_mode(false));

  std::filesystem::remove(settings_file());
  NotificationSettings held;
  held.consent_given = true;
  held.manual_dnd_mode = true;
  write_file(held.to_pretty_json());
  EXPECT_FALSE(store->set_manual_dnd_mode(false));
  EXPECT_FALSE(store->save_settings(NotificationSettings{}));
  auto answered = store->get_settings_with_migration();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->manual_dnd_mode);
  EXPECT_EQ(file_text(), held.to_pretty_json());

  shell::app_notices::Scope next_start;
  EXPECT_TRUE(store->set_manual_dnd_mode(false));
  EXPECT_FALSE(file_json()["manual_dnd_mode"].get<bool>());
  EXPECT_TRUE(file_json()["consent_given"].get<bool>());
}

// A damaged file on a disk too full to keep a copy of it: nothing is saved over it (the defaults
// answer meanwhile) until a copy can be kept; then the next change is saved.
TEST_F(NotificationSettingsStore, ADamagedFileNoCopyOfWhichCanBeKeptTakesNoSave) {
  auto disk = brisel_core::test_support::SmallDisk::make(settings_file().parent_path(), 64 << 10);
  if (!disk) GTEST_SKIP() << "needs root to mount a small disk";
  const std::string damaged = "{\"consent_given\": true, \"notes\": \"" + std::string(24 << 10, 'x');
  write_file(damaged);
  // Room for a save, not for a copy of the damaged text.
  std::ofstream(settings_file().parent_path() / "ballast", std::ios::binary) << std::string(28 << 10, 'b');
  auto store = ConsentManager::create(harness_.app());
  ASSERT_TRUE(store);
  auto answered = store->get_settings_with_migration();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->to_json(), NotificationSettings{}.to_json());
  auto refused = store->set_manual_dnd_mode(true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no copy of it as found could be kept"), std::string::npos) << refused.error();
  EXPECT_EQ(file_text(), damaged);

  std::filesystem::remove(settings_file().parent_path() / "ballast");
  ASSERT_TRUE(store->set_manual_dnd_mode(true));
  EXPECT_TRUE(file_json()["manual_dnd_mode"].get<bool>());
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(settings_file().parent_path())) {
    if (!e.path().filename().string().starts_with("notifications-damaged-")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    kept = kept || std::string(std::istreambuf_iterator<char>(in), {}) == damaged;
  }
  EXPECT_TRUE(kept) << "the damaged text kept as found";
}

TEST_F(NotificationSettingsStore, SaveThenLoadGivesTheSameRecord) {
  NotificationSettings s;
  s.time_based_reminders = false;
  s.system_permission_granted = true;
  s.notification_preferences.meeting_reminder_minutes = {1, 15, 1440};
  s.notification_preferences.show_import_finished = false;
  auto store = ConsentManager::create(harness_.app());
  ASSERT_TRUE(store->save_settings(s));
  auto loaded = store->load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->to_json(), s.to_json());
}

TEST(StoreFolder, ConfigFolderComesFromXdgElseHomeElseIsAnError) {
  // The environment is changed in a child, so nothing else in this process sees it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    ::setenv("HOME", "/h", 1);
    ok = ok && settings_file_path() == std::filesystem::path("/x/config/brisel/notifications.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ok = ok && settings_file_path() == std::filesystem::path("/h/.config/brisel/notifications.json");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    auto path = settings_file_path();
    ok = ok && !path && path.error() == "Could not find config directory";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace app_lib::notifications::settings
