/*
 * Keeps the set-up status as one JSON value in a key-value store and answers four commands about
 * it. Reads go through load_status, which gives the status together with a flag for whether one
 * counts as stored: load_onboarding_status drops the flag, get_onboarding_status turns a false one
 * into null. Writes go through save_onboarding_status, which stamps the time. complete_onboarding
 * first saves the model choices in the database and marks the status finished only after that
 * succeeds. When the stored record is damaged, the meeting library is asked whether the user has
 * already finished.
 */
#include "preferences/onboarding.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

#include "database/commands.h"
#include "database/connection.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "shell/store.h"
#include "database/state.h"

namespace app_lib::onboarding {
namespace {

constexpr std::string_view kTarget = "app_lib::onboarding";
constexpr const char* kStoreFile = "onboarding-status.json";
constexpr const char* kKey = "status";

namespace core = brisel_core::onboarding;

std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(kStoreFile);
}

// An optional text as the log shows it: Some("name") or None.
std::string debug_form(const std::optional<std::string>& value) {
  // The JSON dump adds the quotes and escapes inner ones, so a"b is logged as Some("a\"b").
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : std::string("None");
}

}  // namespace

namespace {

// Whether the library holds a meeting: the open database's, or with none open yet the database
// file read as it is. Anything that cannot be read says no.
bool library_holds_meetings(shell::AppHandle& app) {
  // EXISTS answers one row holding 0 or 1 even when the table is empty, so a failed fetch means an
  // error and not an empty library; both count as no.
  constexpr std::string_view kAny = "SELECT EXISTS (SELECT 1 FROM meetings) AS any";
  auto any = [](const brisel_core::database::Row& r) { return r.integer("any"); };
  // Once the state exists only its pool is asked: a failed acquire or query answers no without
  // trying the file.
  if (auto state = app.state().get<state::AppState>()) {
    auto conn = state->pool()->acquire();
    if (!conn) return false;
    auto found = (*conn)->fetch_one<std::int64_t>(kAny, {}, any);
    return found && *found == 1;
  }
  auto folder = app.app_data_dir();
  if (!folder) return false;
  const auto file = *folder / "meeting_minutes.sqlite";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  // Read-only, because this check runs while no state holds the database and must leave the file
  // as found.
  auto conn = brisel_core::database::Connection::open(file.string(), {.read_only = true});
  if (!conn) return false;
  auto found = (*conn)->fetch_one<std::int64_t>(kAny, {}, any);
  return found && *found == 1;
}

// The stored status, and whether one counts as stored. One that cannot be read (damaged, kept
// aside by the store, or a file there that this user cannot read) does not send a user whose
// library holds meetings back through the set-up: they finished it.
std::pair<OnboardingStatus, bool> load_status(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "Failed to access onboarding store: {}, using defaults", store.error());
    return {OnboardingStatus::make_default(), false};
  }
  // `how` completes the log sentence. The flag matters as much as the status: true makes
  // get_onboarding_status answer the finished set-up, false makes it answer null. A damaged store,
  // an unreadable one and a record that does not convert all come here, so the three are decided
  // alike.
  auto damaged = [&app](std::string_view how) -> std::pair<OnboardingStatus, bool> {
    OnboardingStatus status = OnboardingStatus::make_default();
    if (!library_holds_meetings(app)) {
      brisel_core::log::warn(kTarget, "The stored onboarding status {}, using defaults", how);
      return {status, false};
    }
    brisel_core::log::warn(kTarget, "The stored onboarding status {}; the library holds meetings, so the set-up counts as done", how);
    status.completed = true;
    status.current_step = 6;
    return {status, true};
  };
  auto stored = (*store)->get(kKey);
  // No value can mean a damaged file, an unreadable one or a plain first start; the first two are
  // asked about before the absence is taken as normal.
  if (!stored) {
    if ((*store)->found_damaged()) return damaged("is damaged");
    if ((*store)->unreadable()) return damaged("cannot be read");
    brisel_core::log::info(kTarget, "No stored onboarding status found, using defaults");
    return {OnboardingStatus::make_default(), false};
  }
  OnboardingStatus status;
  // The conversion throws when the JSON does not fit the type. It is caught here so that loading
  // still answers a status; the store is told the reason first, then the library decides.
  try {
    status = stored->get<OnboardingStatus>();
  } catch (const nlohmann::json::exception& e) {
    (*store)->keep_damaged(std::string("the onboarding status does not read: ") + e.what());
    return damaged("is damaged");
  }
  brisel_core::log::info(kTarget, "Loaded onboarding status from store - Step: {}, Completed: {}", status.current_step, status.completed);
  return {status, true};
}

}  // namespace

OnboardingStatus load_onboarding_status(shell::AppHandle& app) { return load_status(app).first; }

std::expected<void, std::string> save_onboarding_status(shell::AppHandle& app, const OnboardingStatus& status) {
  brisel_core::log::info(kTarget, "Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access onboarding store: " + store.error());
  OnboardingStatus stamped = status;
  stamped.last_updated = core::now_text();
  if (auto saved = (*store)->set(kKey, nlohmann::json(stamped)); !saved) {
    return std::unexpected("Failed to save onboarding store to disk: " + saved.error());
  }
  brisel_core::log::info(kTarget, "Successfully persisted onboarding status to disk");
  return {};
}

std::expected<void, std::string> reset_onboarding_status(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Resetting onboarding status");
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access onboarding store: " + store.error());
  if (auto erased = (*store)->erase(kKey); !erased) return std::unexpected("Failed to save onboarding store after reset: " + erased.error());
  brisel_core::log::info(kTarget, "Successfully reset onboarding status");
  return {};
}

namespace {

// Null when nothing is stored, or a damaged record of an empty library; a damaged record of a
// library that holds meetings answers a finished set-up.
std::expected<nlohmann::json, std::string> get_onboarding_status(shell::AppHandle& app) {
  // Opened here only to report a failure. load_status answers an unopened store with defaults and
  // false, which would reach the page as null, the same as nothing stored.
  if (auto store = open_store(app); !store) return std::unexpected("Failed to access store: " + store.error());
  auto [status, stored] = load_status(app);
  if (!stored) return nlohmann::json(nullptr);
  return nlohmann::json(status);
}

std::expected<void, std::string> save_onboarding_status_cmd(shell::AppHandle& app, OnboardingStatus status) {
  // The prefixes stack up: without a store registry the page gets "Failed to save onboarding
  // status: Failed to access onboarding store: the key-value store is not available".
  if (auto saved = save_onboarding_status(app, status); !saved) return std::unexpected("Failed to save onboarding status: " + saved.error());
  return {};
}

std::expected<void, std::string> reset_onboarding_status_cmd(shell::AppHandle& app) {
  if (auto reset = reset_onboarding_status(app); !reset) return std::unexpected("Failed to reset onboarding status: " + reset.error());
  return {};
}

std::expected<void, std::string> complete_onboarding(shell::AppHandle& app, ipc::State<state::AppState> db, std::optional<std::string> model,
                                                     std::optional<std::string> transcript_provider,
                                                     std::optional<std::string> transcript_model) {
  brisel_core::log::info(kTarget, "Completing onboarding with builtin-ai model: {}", debug_form(model));
  // The detected GPU type picks the transcription provider and model handed on as defaults beside
  // the optional ones from the page.
  const auto [default_provider, default_model] = database::commands::default_transcription_choice(audio::hardware_detector::HardwareProfile::detect().gpu_type);
  auto choices = core::save_model_choices(*db->pool(), model, transcript_provider, transcript_model, default_provider, default_model);
  if (!choices) {
    brisel_core::log::error(kTarget, "Failed to save model configuration: {}", choices.error().display());
    return std::unexpected("Failed to save model configuration: " + choices.error().display());
  }
  brisel_core::log::info(kTarget, "Saved model configuration: summary={}, transcript={}/{}", debug_form(choices->summary_model),
                         choices->transcript_provider, choices->transcript_model);
  // Completion is applied to the status as loaded; if that cannot be read, the defaults serve and
  // completion still goes on. When the save below fails, the command reports an error although the
  // model choices are already in the database.
  OnboardingStatus status = load_onboarding_status(app);
  core::apply_completion(status, *choices);
  if (auto saved = save_onboarding_status(app, status); !saved) {
    return std::unexpected("Failed to save completed onboarding status: " + saved.error());
  }
  brisel_core::log::info(kTarget, "Onboarding completed successfully with model: {}", debug_form(model));
  return {};
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_onboarding_status", Mode::Async, Area::LanguageModels, get_onboarding_status));
  table.add(ipc::command("save_onboarding_status_cmd", Mode::Async, Area::LanguageModels, save_onboarding_status_cmd, "status"));
  table.add(ipc::command("reset_onboarding_status_cmd", Mode::Async, Area::LanguageModels, reset_onboarding_status_cmd));
  // The three names follow the order of the optional parameters; the app handle and the state take
  // none.
  table.add(ipc::command("complete_onboarding", Mode::Async, Area::LanguageModels, complete_onboarding, "model", "transcriptProvider",
                         "transcriptModel"));
}

}  // namespace app_lib::onboarding
