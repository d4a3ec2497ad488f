#include "preferences/onboarding.h"

#include <nlohmann/json.hpp>

#include "database/commands.h"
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
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : std::string("None");
}

}  // namespace

OnboardingStatus load_onboarding_status(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "Failed to access onboarding store: {}, using defaults", store.error());
    return OnboardingStatus::make_default();
  }
  auto stored = (*store)->get(kKey);
  if (!stored) {
    brisel_core::log::info(kTarget, "No stored onboarding status found, using defaults");
    return OnboardingStatus::make_default();
  }
  OnboardingStatus status;
  try {
    status = stored->get<OnboardingStatus>();
  } catch (const nlohmann::json::exception& e) {
    brisel_core::log::warn(kTarget, "Failed to deserialize onboarding status: {}, using defaults", e.what());
    return OnboardingStatus::make_default();
  }
  brisel_core::log::info(kTarget, "Loaded onboarding status from store - Step: {}, Completed: {}", status.current_step, status.completed);
  return status;
}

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

// Null when nothing is stored; a stored record that does not read answers the default.
std::expected<nlohmann::json, std::string> get_onboarding_status(shell::AppHandle& app) {
  OnboardingStatus status = load_onboarding_status(app);
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access store: " + store.error());
  if (!(*store)->has(kKey)) return nlohmann::json(nullptr);
  return nlohmann::json(status);
}

std::expected<void, std::string> save_onboarding_status_cmd(shell::AppHandle& app, OnboardingStatus status) {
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
  const auto [default_provider, default_model] = database::commands::default_transcription_choice(audio::hardware_detector::HardwareProfile::detect().gpu_type);
  auto choices = core::save_model_choices(*db->pool(), model, transcript_provider, transcript_model, default_provider, default_model);
  if (!choices) {
    brisel_core::log::error(kTarget, "Failed to save model configuration: {}", choices.error().display());
    return std::unexpected("Failed to save model configuration: " + choices.error().display());
  }
  brisel_core::log::info(kTarget, "Saved model configuration: summary={}, transcript={}/{}", debug_form(choices->summary_model),
                         choices->transcript_provider, choices->transcript_model);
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
  table.add(ipc::command("complete_onboarding", Mode::Async, Area::LanguageModels, complete_onboarding, "model", "transcriptProvider",
                         "transcriptModel"));
}

}  // namespace app_lib::onboarding
