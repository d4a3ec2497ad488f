// The Whisper engine's IPC commands and its process-wide state: the engine slot and the models
// folder. The live worker and engine selection take the engine from WHISPER_ENGINE and run
// whisper_init first.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/managed_state.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::whisper_engine::commands {

// The folder the Whisper models live in; empty until start-up sets it.
extern shell::FolderSlot MODELS_DIR;

// The process-wide engine: empty until whisper_init fills it, then never emptied. Users hold the
// mutex only to copy the reference out.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<whisper_engine::WhisperEngine> engine;

  std::shared_ptr<whisper_engine::WhisperEngine> get() {
    std::lock_guard lock(mutex);
    return engine;
  }
};
extern EngineSlot WHISPER_ENGINE;

// A copy of MODELS_DIR.
std::optional<std::filesystem::path> get_models_directory();

// The catalogue over MODELS_DIR without an engine: a file of 1 MiB or more counts as Available.
std::expected<std::vector<whisper_engine::ModelInfo>, std::string> discover_models_standalone();

// Fills an empty WHISPER_ENGINE with an engine over MODELS_DIR; a filled slot stays as it is.
std::expected<void, std::string> whisper_init();

// Settings keys of the model hub the downloads use (app_settings table).
inline constexpr const char* kModelHubUrlSetting = "whisper.model_hub_url";
inline constexpr const char* kModelHubAccountSetting = "whisper.model_hub_account";

// The model hub from the settings, the defaults where none is stored (or the database is not
// open yet); an error names a stored value that cannot be used.
std::expected<whisper_engine::ModelHub, std::string> model_hub(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::whisper_engine::commands
