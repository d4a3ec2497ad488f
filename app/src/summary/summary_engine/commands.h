// The on-device summary models for the pages: the model-manager slot, its start-up and first-use
// initialisation, the model recommended for this computer, and the eight `builtin_ai_*` commands.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace brisel_core::onboarding::builtin_ai::manager {
class ModelManager;
}
namespace app_lib::ipc {
class CommandTable;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::summary::summary_engine::commands {

using ModelManager = brisel_core::onboarding::builtin_ai::manager::ModelManager;

// The process-wide slot: registered empty at start; filled by the start-up task or the first
// command that needs a manager, and kept until exit. Held only to look at or replace the manager.
struct ModelManagerState {
  std::mutex lock;
  std::shared_ptr<ModelManager> manager;
};

// The settings key that replaces the model hub's address of the on-device model downloads.
inline constexpr const char* kModelHubUrlSetting = "builtin_ai.model_hub_url";

// Creates and initialises a manager over <app data>/models/summary and puts it into the slot.
std::expected<void, std::string> init_model_manager(shell::AppHandle& app);

// The start-up task: init_model_manager, its failure only logged.
void init_model_manager_at_startup(shell::AppHandle& app);

// The catalogue model recommended for a computer with this much memory: "qwen3.5:4b" from 14 GiB
// on, else "qwen3.5:2b". Which models are downloaded plays no part.
std::string recommended_summary_model(std::uint64_t total_memory_bytes);

// The recommendation for this computer (its memory unreadable counts as none); never fails.
std::string get_recommended_summary_model_for_current_system();

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::summary::summary_engine::commands
