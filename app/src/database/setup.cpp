#include "database/setup.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "database/startup_problem.h"
#include "log/log.h"
#include "database/state.h"
#include "platform/instance_lock.h"
#include "summary/summary_engine/client.h"

namespace app_lib::database::setup {
namespace fs = std::filesystem;
namespace {
constexpr auto kTarget = "app_lib::database::setup";
constexpr std::chrono::milliseconds kFirstLaunchDelay{500};
}  // namespace

void notify_first_launch(shell::AppHandle& app) {
  // Goes through the application's link, not a captured reference, as the timer may outlive the
  // application. The event is sent from a spawned task.
  auto send = [link = app.link()] {
    link.spawn_blocking([](shell::AppHandle& app) {
      app.emit("first-launch-detected", nullptr);
      brisel_core::log::info(kTarget, "Emitted first-launch-detected after delay");
    });
  };
  // The pages need a moment to register their listeners. A web page here takes longer than that
  // moment to load, so with a desktop the moment counts from the main page's load.
  if (!app.has_desktop()) {
    app.runtime().after(kFirstLaunchDelay, send);
    return;
  }
  // Shared by all calls of the listener, which stays registered after the first page load.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  app.events().listen(std::string(shell::EventBus::kPageLoaded), [&app, sent, send](const nlohmann::json& page) {
    // The label is tested first, so the load of another page does not use up the flag. The
    // exchange returns the old value: false on the first main page load, which goes on, and true
    // on a reload, which returns.
    if (page.value("label", "") != "main" || sent->exchange(true)) return;
    app.runtime().after(kFirstLaunchDelay, send);
  });
}

bool is_first_launch(const fs::path& folder) {
  struct stat st{};
  // Every failure of stat gives true, not only a missing file: a link whose target is gone does so
  // as well.
  return ::stat((folder / "meeting_minutes.sqlite").c_str(), &st) != 0;
}

brisel_core::database::Repair repair_here() {
  using brisel_core::database::Repair;
  return platform::instance_lock::running_without_lock() ? Repair::NotHere : Repair::Allowed;
}

// Only opens: the caller gets the manager, and AppState is neither registered nor replaced. No
// report is asked for, so a failure leaves just its text.
std::expected<std::shared_ptr<brisel_core::database::DatabaseManager>, std::string> new_from_app_handle(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(std::string("failed to get app data dir"));
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(*folder, {}, nullptr, repair_here());
  if (!manager) return std::unexpected(manager.error().display());
  return *manager;
}

std::expected<void, std::string> initialize_database_on_startup(shell::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(std::string("failed to get app data dir"));
  // Any entry of that name counts as present, a folder too: its open then fails loudly.
  if (is_first_launch(*folder)) {
    brisel_core::log::info(kTarget, "First launch detected - will notify window when ready");
    notify_first_launch(app);
    return {};
  }
  brisel_core::database::OpenReport report;
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(*folder, {}, &report, repair_here());
  if (!manager) {
    // The window of the orderly stop says it in the user's words; the log keeps the developer's.
    startup_problem::remember(app, startup_problem::describe(*folder, manager.error(), report));
    return std::unexpected("Failed to initialize database manager: " + manager.error().display());
  }
  if (auto managed = app.state().manage(std::make_shared<state::AppState>(state::AppState{std::move(*manager)})); !managed) {
    return std::unexpected(managed.error());
  }
  brisel_core::log::info(kTarget, "Database initialized successfully");
  return {};
}

void cleanup_on_exit(shell::AppHandle& app) {
  if (auto state = app.state().get<state::AppState>()) {
    brisel_core::log::info("app_lib", "Starting database cleanup...");
    state->db_manager->cleanup();
    brisel_core::log::info("app_lib", "Database cleanup completed successfully");
  } else {
    brisel_core::log::warn("app_lib", "AppState not available for database cleanup (likely first launch)");
  }
  brisel_core::log::info("app_lib", "Cleaning up sidecar...");
  // Runs on both branches, since the helper does not depend on a database having been opened.
  summary::summary_engine::client::force_shutdown_sidecar();
}

}  // namespace app_lib::database::setup
