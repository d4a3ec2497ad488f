// The set-up hook's order, watched through its steps: every area is started in one fixed order,
// the database steps run only with a database, and a stop ends the sequence where it happens.

#include "startup/setup.h"
#include "startup/stop_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>

#include "cloud/seams.h"
#include "database/manager.h"
#include "log/log.h"
#include "log/scope.h"
#include "parakeet_engine/commands.h"
#include "database/state.h"
#include "shell/app_notices.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fresh_process.h"
#include "sync/process_state.h"
#include "whisper_engine/commands.h"

namespace {
namespace startup_order_test {

using namespace app_lib;
using Steps = std::vector<std::string>;

// Steps that only write their name down. `open` decides what the database step (open_database) does.
struct Recorder {
  Steps done;
  bool holds_lock = true;
  app_preferences::AppPreferences preferences;
  std::function<std::expected<void, std::string>(shell::AppHandle&)> open = [](shell::AppHandle&) { return std::expected<void, std::string>{}; };

  setup::StartupSteps steps() {
    auto note = [this](std::string name) { return [this, name](shell::AppHandle&) { done.push_back(name); }; };
    auto note_ok = [this](std::string name) {
      return [this, name](shell::AppHandle&) -> std::expected<void, std::string> {
        done.push_back(name);
        return {};
      };
    };
    setup::StartupSteps s;
    s.holds_lock = [this] { return holds_lock; };
    s.tell_without_lock = note("tell: without the lock");
    s.sweep_inbox = note("sweep inbox");
    s.sweep_store_leftovers = note("sweep store leftovers");
    s.set_client_version = [this](std::string v) { done.push_back("client version " + v); };
    s.install_cloud_hooks = [this] { done.push_back("cloud hooks"); };
    s.start_cloud_resume = note("cloud resume task");
    s.start_daily_sweep = note("retention sweep task");
    s.install_app_menu = note_ok("app menu");
    s.create_tray = [this](shell::AppHandle&) -> std::expected<void, std::string> {
      done.push_back("tray");
      return std::unexpected(std::string("no tray host"));
    };
    s.start_deferred_notifications = note("notifications task");
    s.set_whisper_models_dir = note("whisper models dir");
    s.sweep_transient_files = note("sweep transient files");
    s.start_whisper_engine = note("whisper task");
    s.set_parakeet_models_dir = note("parakeet models dir");
    s.start_parakeet_engine = note("parakeet task");
    s.start_model_manager = note("model manager task");
    s.start_diarization_prefetch = note("diarization prefetch task");
    s.open_database = [this](shell::AppHandle& app) {
      done.push_back("open database");
      return open(app);
    };
    s.take_cut_off_runs = [this](shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>) { done.push_back("cut-off runs"); };
    s.start_webhook_resume = [this](shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>) { done.push_back("webhook resume task"); };
    s.reconcile_outcomes = [this](brisel_core::database::Pool&) {
      done.push_back("reconcile outcomes");
      return std::vector<std::string>{"meeting-recent"};
    };
    s.start_recovery = [this](shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::vector<std::string> interrupted) {
      done.push_back("recovery task for " + std::to_string(interrupted.size()));
    };
    s.start_integrity_check = note("integrity check task");
    s.start_local_api = note("local api task");
    s.set_templates_dir = note("templates dir");
    s.init_dictation = note("dictation");
    s.load_app_preferences = [this](shell::AppHandle&) {
      done.push_back("load preferences");
      return preferences;
    };
    s.show_idle_hud = note("show idle hud");
    s.apply_show_in_dock = [this](shell::AppHandle&, bool show) { done.push_back(std::string("dock ") + (show ? "on" : "off")); };
    s.load_theme_preference = [this](shell::AppHandle&) {
      done.push_back("load theme");
      return std::string("dark");
    };
    s.apply_window_theme = [this](shell::AppHandle&, const std::string& theme) { done.push_back("apply theme " + theme); };
    s.start_meeting_detector = note("meeting detector task");
    s.start_reminder_poller = note("reminder poller");
    s.listen_for_notifications = note("notification listeners");
    return s;
  }
};

const Steps kBeforeTheDatabase = {
    "sweep inbox",         "sweep store leftovers", "client version 0.4.3", "cloud hooks",          "cloud resume task",     "retention sweep task",
    "app menu",            "tray",                 "notifications task",   "whisper models dir",    "sweep transient files",
    "whisper task",        "parakeet models dir",  "parakeet task",        "model manager task",    "diarization prefetch task",
    "open database",
};
const Steps kAfterTheDatabase = {
    "local api task", "templates dir", "dictation", "load preferences", "show idle hud", "dock on",
    "load theme",     "apply theme dark", "reminder poller", "notification listeners",
};

Steps joined(std::initializer_list<Steps> parts) {
  Steps all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class StartupOrder : public ::testing::Test {
 protected:
  // First, so that it ends last: the real steps store the client version, which is the process's.
  brisel_core::process_state::Scope process_values;
  void SetUp() override {
    stop_scope.emplace();
    log_scope.emplace("debug", [this](brisel_core::log::Level level, std::string_view target, std::string_view m) {
      if (level == brisel_core::log::Level::Debug) return;
      std::lock_guard lock(logged_mutex);
      logged_lines.push_back(std::string(target) + ": " + std::string(m));
    });
  }
  void TearDown() override {
    log_scope.reset();
    stop_scope.reset();
  }

  // What was logged so far. Tasks the real steps start log from their own threads.
  std::vector<std::string> logged() {
    std::lock_guard lock(logged_mutex);
    return logged_lines;
  }
  bool was_logged(std::string_view line) {
    const auto lines = logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  std::mutex logged_mutex;
  std::vector<std::string> logged_lines;
  std::optional<setup::StopScope> stop_scope;
  std::optional<brisel_core::log::Scope> log_scope;
};

TEST_F(StartupOrder, ANormalStartRunsEveryStepInOrder) {
  test_support::CommandHarness h(nullptr);
  Recorder r;
  // Registers a database as the real open_database would.
  r.open = [&](shell::AppHandle&) -> std::expected<void, std::string> {
    if (!h.open_database()) return std::unexpected(std::string("the database did not open"));
    return {};
  };
  setup::run(h.app(), r.steps());
  EXPECT_EQ(r.done, joined({kBeforeTheDatabase, {"cut-off runs", "webhook resume task", "reconcile outcomes", "recovery task for 1", "integrity check task"}, kAfterTheDatabase}));
  EXPECT_FALSE(setup::start_up_stopped());
  // "Application setup complete" comes near the start, and a tray that fails does not stop anything.
  const auto lines = logged();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "app_lib: Application setup complete");
  EXPECT_EQ(lines[1], "app_lib: Failed to create system tray: no tray host");
}

// A copy started without the data folder's lock may share the folder with another that records,
// writes up or separates speakers: it removes and rewrites nothing of theirs, and says so.
TEST_F(StartupOrder, ACopyWithoutTheLockSkipsWhatAnotherCopyMayBeUsing) {
  test_support::CommandHarness h(nullptr);
  Recorder r;
  r.holds_lock = false;
  r.open = [&](shell::AppHandle&) -> std::expected<void, std::string> {
    if (!h.open_database()) return std::unexpected(std::string("the database did not open"));
    return {};
  };
  setup::run(h.app(), r.steps());
  Steps before = kBeforeTheDatabase;
  for (const char* skipped : {"sweep inbox", "sweep store leftovers", "sweep transient files"}) std::erase(before, skipped);
  before.insert(before.begin(), "tell: without the lock");
  EXPECT_EQ(r.done, joined({before, {"integrity check task"}, kAfterTheDatabase}));

  // The real steps: the user is told, and what another copy may be using stays.
  shell::app_notices::Scope notices;
  auto steps = setup::StartupSteps::defaults();
  steps.holds_lock = [] { return false; };
  steps.open_database = [](shell::AppHandle&) { return std::expected<void, std::string>{}; };
  steps.start_recovery = [](shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>, std::vector<std::string>) { ADD_FAILURE() << "recovery"; };
  steps.start_webhook_resume = [](shell::AppHandle&, std::shared_ptr<brisel_core::database::Pool>) { ADD_FAILURE() << "webhook resume"; };
  const auto live = h.data_dir() / "tmp_diarization" / "live meeting" / "mic_only.wav";
  std::filesystem::create_directories(live.parent_path());
  std::ofstream(live) << "RIFF";
  std::ofstream(h.data_dir() / "recording_preferences.json.tmp-123") << "{}";
  setup::run(h.app(), steps);
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "recording_preferences.json.tmp-123"));
  const auto told = shell::app_notices::take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].title.starts_with("Brisel is running without making sure it is the only copy: ")) << told[0].title;
}

TEST_F(StartupOrder, AFirstLaunchSkipsTheDatabaseStepsButStartsTheLocalApi) {
  test_support::CommandHarness h(nullptr);
  Recorder r;
  r.preferences.always_show_hud = false;
  r.preferences.show_in_dock = false;
  r.preferences.auto_detect_meetings = true;
  setup::run(h.app(), r.steps());
  EXPECT_EQ(r.done, joined({kBeforeTheDatabase,
                            {"local api task", "templates dir", "dictation", "load preferences", "dock off", "load theme", "apply theme dark",
                             "meeting detector task", "reminder poller", "notification listeners"}}));
}

// The real steps, on a harness without a desktop: each area's stand-in or function is reached.
TEST_F(StartupOrder, TheDefaultStepsBringAFolderWithADatabaseUp) {
  test_support::CommandHarness h(nullptr);
  ASSERT_TRUE(h.open_database());
  // The real open_database would register a second time: AppState is already there, as the real task would
  // leave it; the real task opens the same file, so only the registration is refused.
  auto steps = setup::StartupSteps::defaults();
  steps.open_database = [](shell::AppHandle&) { return std::expected<void, std::string>{}; };
  std::filesystem::create_directories(h.data_dir() / "tmp_diarization" / "old");
  std::ofstream(h.data_dir() / "recording_preferences.json.tmp-123") << "{}";
  std::ofstream(h.data_dir() / "notes.json.tmp-x1") << "not a store's";
  setup::run(h.app(), steps);
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "recording_preferences.json.tmp-123")) << "a cut-off save's leftover goes";
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "notes.json.tmp-x1"));

  EXPECT_EQ(whisper_engine::commands::models_dir(h.app()).get(), h.data_dir() / "models");
  EXPECT_EQ(parakeet_engine::commands::models_dir(h.app()).get(), h.data_dir() / "models");
  EXPECT_EQ(brisel_core::cloud::seams::client_version(), "0.4.3");
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "tmp_diarization"));
  const std::string models = (h.data_dir() / "models").string();
  EXPECT_TRUE(was_logged("app_lib::whisper_engine::commands: Models directory set to: " + models));
  EXPECT_TRUE(was_logged("app_lib::parakeet_engine::commands: Parakeet models directory set to: " + models));
  EXPECT_TRUE(was_logged("app_lib: Initializing bundled templates directory..."));
  // The deferred notifications step runs as a task: wait for its line.
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return was_logged("app_lib: Onboarding not complete; notification setup deferred"); }));
}

TEST_F(StartupOrder, AModelsFolderThatCannotBeMadeIsLoggedForEachEngineAndStartUpGoesOn) {
  test_support::CommandHarness h(nullptr);
  // A read-only data folder: `models` cannot be made inside it (root ignores modes, so a plain
  // file in the way of the data folder stands in for it).
  std::filesystem::remove_all(h.data_dir());
  std::ofstream(h.data_dir()) << "not a folder";
  shell::FolderSlot slot;
  EXPECT_FALSE(setup::set_models_dir(h.data_dir(), slot, "app_lib::whisper_engine::commands", "Models directory set to: "));
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_EQ(logged().back().rfind("app_lib::whisper_engine::commands: Failed to create models directory: ", 0), 0u) << logged().back();

  // A plain file named `models` counts as present and is put in the slot.
  std::filesystem::remove(h.data_dir());
  std::filesystem::create_directories(h.data_dir());
  std::ofstream(h.data_dir() / "models") << "x";
  EXPECT_TRUE(setup::set_models_dir(h.data_dir(), slot, "app_lib::parakeet_engine::commands", "Parakeet models directory set to: "));
  EXPECT_EQ(slot.get(), h.data_dir() / "models");
}

// A stop is for the rest of the process (the log's last word, the database's notice), so each
// stop runs in a process of its own.
TEST_F(StartupOrder, ZZADatabaseThatDoesNotOpenStopsEverythingAfterIt) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  test_support::CommandHarness h(nullptr);
  Recorder r;
  r.open = [](shell::AppHandle&) -> std::expected<void, std::string> { return std::unexpected(std::string("Failed to initialize database manager: boom")); };
  setup::run(h.app(), r.steps());
  EXPECT_EQ(r.done, kBeforeTheDatabase);
  EXPECT_TRUE(setup::start_up_stopped());
  EXPECT_EQ(logged().back(), "app_lib: Failed to initialize database: Failed to initialize database manager: boom");
}

TEST_F(StartupOrder, ZZNoDataFolderStopsAtTheModelsFolder) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  shell::Runtime runtime(2);
  shell::AppHandle app(runtime, shell::AppPaths{});
  setup::run(app);
  runtime.shutdown();  // the tasks started before the stop log from their own threads
  EXPECT_TRUE(setup::start_up_stopped());
  EXPECT_TRUE(was_logged("app_lib: Failed to get app data dir: no data folder"));
  for (const auto& line : logged()) {
    EXPECT_EQ(line.find("templates"), std::string::npos) << "nothing after the Whisper models folder step runs: " << line;
  }
}

}  // namespace startup_order_test
}  // namespace
