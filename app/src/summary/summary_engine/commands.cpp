/*
 * Answers the pages' commands about on-device summary models: recommending, finding, listing,
 * checking, downloading, cancelling and deleting them. Apart from the recommendation, which
 * depends on memory size alone, the commands work through one shared ModelManager kept in the
 * application's managed state. Those that read or download create it when it is absent, while
 * cancel and delete need one that exists. The slot's lock guards only the pointer; the work runs
 * on a shared reference after the lock is released. Start-up tries to fill the slot early, and a
 * failure there is only logged because obtain() tries again.
 */
#include "summary/summary_engine/commands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <thread>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "onboarding/builtin_ai/manager.h"
#include "settings/kv.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "summary/env.h"

namespace app_lib::summary::summary_engine::commands {
namespace {

namespace manager = brisel_core::onboarding::builtin_ai::manager;
namespace log = brisel_core::log;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::summary::summary_engine::commands";

// The summary-model preference among downloaded models.
int preference_rank(std::string_view name) {
  // The numbers matter only relative to each other; 0 covers names not listed here.
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

// Fails only when no slot was registered with the application. A registered slot may still hold a
// null manager, which look() brings out.
std::expected<std::shared_ptr<ModelManagerState>, std::string> slot_of(shell::AppHandle& app) {
  auto slot = app.state().get<ModelManagerState>();
  if (!slot) return std::unexpected(std::string("Model manager not initialized"));
  return slot;
}

// Returns a copy of the pointer taken under the lock, so the manager stays alive for the caller
// even if the slot is refilled meanwhile.
std::shared_ptr<ModelManager> look(ModelManagerState& slot) {
  std::lock_guard lock(slot.lock);
  return slot.manager;
}

// The manager for commands that may create it.
std::expected<std::shared_ptr<ModelManager>, std::string> obtain(shell::AppHandle& app) {
  auto slot = slot_of(app);
  if (!slot) return std::unexpected(slot.error());
  if (!look(**slot)) {
    // init_model_manager takes the slot's lock itself, so it is called with the lock released. It
    // returns only success or an error, which is why the slot is read again below.
    if (auto made = init_model_manager(app); !made) return std::unexpected("Failed to initialize model manager: " + made.error());
  }
  if (auto found = look(**slot)) return found;
  return std::unexpected(std::string("Model manager not initialized"));
}

// The manager for commands that need an existing one.
std::expected<std::shared_ptr<ModelManager>, std::string> existing(shell::AppHandle& app) {
  auto slot = slot_of(app);
  if (!slot) return std::unexpected(slot.error());
  if (auto found = look(**slot)) return found;
  return std::unexpected(std::string("Model manager not initialized"));
}

std::string builtin_ai_get_recommended_model() {
  std::string name = get_recommended_summary_model_for_current_system();
  log::info(kTarget, "Recommended summary model: {}", name);
  return name;
}

std::expected<json, std::string> builtin_ai_get_available_summary_model(shell::AppHandle& app) {
  auto found = obtain(app);
  if (!found) return std::unexpected(found.error());
  (*found)->scan_models();
  std::optional<std::string> choice;
  // Starts below the lowest rank, so an unlisted model (0) can still be chosen. With >= the last
  // of equals wins. For gemma3:1b (1), qwen3.5:2b (3) and gemma3:4b (2), all available, best goes
  // from -1 to 1 to 3 and the third is passed over.
  int best = -1;
  for (const auto& info : (*found)->list_models()) {
    if (info.status.kind != manager::ModelStatus::Kind::Available) continue;
    if (const int rank = preference_rank(info.name); rank >= best) {
      best = rank;
      choice = info.name;
    }
  }
  log::info(kTarget, "Available summary model check: {}", choice ? *choice : std::string("none"));
  // Having no available model is a normal answer, null, and not an error.
  return choice ? json(*choice) : json(nullptr);
}

std::expected<bool, std::string> builtin_ai_is_model_ready(shell::AppHandle& app, std::string model_name, std::optional<bool> refresh) {
  auto found = obtain(app);
  if (!found) return std::unexpected(found.error());
  // Without `refresh` the check relies on what the manager already knows; a rescan is made only on
  // request.
  const bool rescan = refresh.value_or(false);
  if (rescan) (*found)->scan_models();
  const bool ready = (*found)->is_model_ready(model_name);
  log::info(kTarget, "Model '{}' ready check (refresh={}): {}", model_name, rescan, ready);
  return ready;
}

std::expected<std::vector<manager::ModelInfo>, std::string> builtin_ai_list_models(shell::AppHandle& app) {
  auto found = obtain(app);
  if (!found) return std::unexpected(found.error());
  return (*found)->list_models();
}

std::expected<json, std::string> builtin_ai_get_model_info(shell::AppHandle& app, std::string model_name) {
  auto found = obtain(app);
  if (!found) return std::unexpected(found.error());
  auto info = (*found)->get_model_info(model_name);
  return info ? json(*info) : json(nullptr);
}

std::expected<void, std::string> builtin_ai_delete_model(shell::AppHandle& app, std::string model_name) {
  // No manager is created just to delete or cancel: without one the command fails.
  auto found = existing(app);
  if (!found) return std::unexpected(found.error());
  return (*found)->delete_model(model_name);
}

std::expected<void, std::string> builtin_ai_cancel_download(shell::AppHandle& app, std::string model_name) {
  auto found = existing(app);
  if (!found) return std::unexpected(found.error());
  (*found)->cancel_download(model_name);
  // Lets the download see the request before the pages hear of it.
  (*found)->clock().sleep_for(std::chrono::milliseconds(100));
  // The "cancelled" status is sent from here; the download command itself stays silent when it
  // ends by a cancel.
  app.emit("builtin-ai-download-progress", json{{"model", model_name}, {"progress", 0}, {"status", "cancelled"}});
  return {};
}

// The download, its reports relayed as events from a thread of their own so a slow delivery never
// holds up the transfer; every queued report goes out before the final event.
std::expected<void, std::string> download_with_events(shell::AppHandle& app, ModelManager& models, const std::string& model_name) {
  env::ShellHost host(app);
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<manager::DownloadProgress> queue;
  bool closed = false;
  // The thread uses the locals above by reference, so it must be joined before this function
  // returns.
  std::thread relay([&] {
    std::unique_lock lock(mutex);
    while (true) {
      arrived.wait(lock, [&] { return closed || !queue.empty(); });
      // The queue is tested here, not `closed`: if the download ends with two reports waiting, the
      // loop sends both and leaves on the pass after them.
      if (queue.empty()) return;
      auto report = queue.front();
      queue.pop_front();
      // The report was copied out, so the lock can be dropped while it is sent; the progress
      // callback needs the same lock to queue the next one.
      lock.unlock();
      manager::emit_downloading(host, model_name, report);
      lock.lock();
    }
  });
  auto result = models.download_model_detailed(model_name, [&](const manager::DownloadProgress& report) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(report);
    }
    arrived.notify_one();
  });
  {
    std::lock_guard lock(mutex);
    // Set under the mutex: otherwise the relay could find its condition false, miss this change
    // and the notification, and then sleep for good, leaving join() waiting.
    closed = true;
  }
  arrived.notify_one();
  // Joined before the final event, or a late progress report could reach the pages after
  // "completed" or "error".
  relay.join();
  if (result) {
    app.emit("builtin-ai-download-progress",
             json{{"model", model_name}, {"progress", 100}, {"downloaded_mb", 0}, {"total_mb", 0}, {"speed_mbps", 0}, {"status", "completed"}});
    return {};
  }
  // A cancel is not announced as an error; the caller still gets its message as the command's
  // result.
  if (result.error().kind() != manager::ModelDownloadFailure::Cancelled) {
    app.emit("builtin-ai-download-progress", json{{"model", model_name},
                                                  {"progress", 0},
                                                  {"downloaded_mb", 0},
                                                  {"total_mb", 0},
                                                  {"speed_mbps", 0},
                                                  {"status", "error"},
                                                  {"error", result.error().message()}});
  }
  return std::unexpected(result.error().message());
}

std::expected<void, std::string> builtin_ai_download_model(shell::AppHandle& app, std::string model_name) {
  auto found = obtain(app);
  if (!found) return std::unexpected(found.error());
  return download_with_events(app, **found, model_name);
}

// The hub's address from the settings, when the database is open and holds an http(s) address.
std::string hub_setting(shell::AppHandle& app) {
  // A missing state, a missing setting and another scheme all end in an empty string. The prefix
  // test is case-sensitive.
  auto state = app.state().get<state::AppState>();
  if (!state) return {};
  auto url = brisel_core::settings::kv::get_setting(*state->pool(), kModelHubUrlSetting);
  if (url && (url->starts_with("https://") || url->starts_with("http://"))) return *url;
  return {};
}

// The manager made at start-up comes before the database opens, so the hub's address is read as
// each download starts rather than when the manager is made.
manager::ManagerOptions manager_options(shell::AppHandle& app) {
  manager::ManagerOptions options;
  // Captures the handle by reference, so it must outlive every manager made with these options.
  options.hub_base_url = [&app] { return hub_setting(app); };
  return options;
}

}  // namespace

std::expected<void, std::string> init_model_manager(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto slot = slot_of(app);
  if (!slot) return std::unexpected(slot.error());
  auto made = ModelManager::new_with_models_dir(*data / "models" / "summary", manager_options(app));
  // The manager is put in the slot only after init() succeeds, so commands never see a
  // half-prepared one, and a failure leaves the slot as it was.
  if (auto ready = made->init(); !ready) return std::unexpected(ready.error());
  std::lock_guard lock((*slot)->lock);
  (*slot)->manager = std::move(made);
  log::info(kTarget, "Built-in AI model manager initialized");
  return {};
}

// Returns nothing, so start-up goes on whatever happens. The inner lambda lets each step leave
// early with its own message, and all failures meet in one warning below.
void init_model_manager_at_startup(shell::AppHandle& app) {
  auto made = [&]() -> std::expected<void, std::string> {
    auto data = app.app_data_dir();
    if (!data) return std::unexpected("Failed to get app data dir: " + data.error());
    auto slot = slot_of(app);
    if (!slot) return std::unexpected(slot.error());
    auto models = ModelManager::new_with_models_dir(*data / "models" / "summary", manager_options(app));
    if (auto ready = models->init(); !ready) return std::unexpected("Failed to initialize ModelManager: " + ready.error());
    std::lock_guard lock((*slot)->lock);
    (*slot)->manager = std::move(models);
    log::info(kTarget, "ModelManager initialized at startup");
    return {};
  }();
  if (made) {
    log::info(kTarget, "ModelManager initialized successfully at startup");
    return;
  }
  log::warn(kTarget, "Failed to initialize ModelManager at startup: {}", made.error());
  log::warn(kTarget, "ModelManager will be lazy-initialized on first use");
}

std::string recommended_summary_model(std::uint64_t total_memory_bytes) {
  // 14 GiB: the larger model needs about that much beside the rest of the program.
  return total_memory_bytes >= 15'032'385'536ULL ? "qwen3.5:4b" : "qwen3.5:2b";
}

std::string get_recommended_summary_model_for_current_system() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot answer; the total is then 0, which leads to the smaller
  // model. Both factors are widened before multiplying: 1,048,576 pages of 16,384 bytes make
  // 17,179,869,184 bytes, logged as 16 after the shift by 30.
  const std::uint64_t total = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
  log::info(kTarget, "System RAM detected: {} GB, Platform: {}", total >> 30, "macOS");
  return recommended_summary_model(total);
}

// The names at the end of an entry label the handler's parameters after the application handle, in
// order: "model_name" and then "refresh" for the ready check. A change to a handler's parameters
// must be matched here.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("builtin_ai_get_recommended_model", Mode::Async, Area::LanguageModels, builtin_ai_get_recommended_model));
  table.add(ipc::command("builtin_ai_get_available_summary_model", Mode::Async, Area::LanguageModels, builtin_ai_get_available_summary_model));
  table.add(ipc::command("builtin_ai_is_model_ready", Mode::Async, Area::LanguageModels, builtin_ai_is_model_ready, "model_name", "refresh"));
  table.add(ipc::command("builtin_ai_list_models", Mode::Async, Area::LanguageModels, builtin_ai_list_models));
  table.add(ipc::command("builtin_ai_get_model_info", Mode::Async, Area::LanguageModels, builtin_ai_get_model_info, "model_name"));
  table.add(ipc::command("builtin_ai_download_model", Mode::Async, Area::LanguageModels, builtin_ai_download_model, "model_name"));
  table.add(ipc::command("builtin_ai_cancel_download", Mode::Async, Area::LanguageModels, builtin_ai_cancel_download, "model_name"));
  table.add(ipc::command("builtin_ai_delete_model", Mode::Async, Area::LanguageModels, builtin_ai_delete_model, "model_name"));
}

}  // namespace app_lib::summary::summary_engine::commands
