// The Whisper engine's IPC commands and the application's Whisper state: the engine slot and the
// models folder, one of each per application (its managed state), so that a second application in
// one process (a test's) starts with neither. The live worker and engine selection take the engine
// from engine_slot and run whisper_init first.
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
struct ModelsFolder : shell::FolderSlot {};
shell::FolderSlot& models_dir(shell::AppHandle& app);

// The application's engine: empty until whisper_init fills it, then never emptied. Users hold the
// mutex only to copy the reference out.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<whisper_engine::WhisperEngine> engine;

  std::shared_ptr<whisper_engine::WhisperEngine> get() {
    std::lock_guard lock(mutex);
    return engine;
  }
  void set(std::shared_ptr<whisper_engine::WhisperEngine> e) {
    std::lock_guard lock(mutex);
    engine = std::move(e);
  }
};
EngineSlot& engine_slot(shell::AppHandle& app);

// A copy of the models folder.
std::optional<std::filesystem::path> get_models_directory(shell::AppHandle& app);

// The catalogue over the models folder without an engine: a file of 1 MiB or more counts as Available.
std::expected<std::vector<whisper_engine::ModelInfo>, std::string> discover_models_standalone(shell::AppHandle& app);

// Fills an empty engine slot with an engine over the models folder; a filled slot stays as it is.
std::expected<void, std::string> whisper_init(shell::AppHandle& app);

// Settings keys of the model hub the downloads use (app_settings table).
inline constexpr const char* kModelHubUrlSetting = "whisper.model_hub_url";
inline constexpr const char* kModelHubAccountSetting = "whisper.model_hub_account";

// The model hub from the settings, the defaults where none is stored (or the database is not
// open yet); an error names a stored value that cannot be used.
std::expected<whisper_engine::ModelHub, std::string> model_hub(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::whisper_engine::commands
