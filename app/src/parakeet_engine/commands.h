// The Parakeet engine's IPC commands and the application's Parakeet state: the models folder that
// start-up records, and the engine in engine_slot (parakeet_engine.h), which parakeet_init fills
// once; one of each per application.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "parakeet_engine/parakeet_engine.h"
#include "shell/app_handle.h"
#include "shell/managed_state.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::parakeet_engine::commands {

// The settings that replace the catalogue's source of each model's files.
inline constexpr const char* kV3Model = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kV2Model = "parakeet-tdt-0.6b-v2-int8";
inline constexpr const char* kV3BaseUrlSetting = "parakeet.v3_base_url";
inline constexpr const char* kV2BaseUrlSetting = "parakeet.v2_base_url";

// The folder the models live in ("models" of the application data folder; the Parakeet models in
// its "parakeet" folder); empty until start-up sets it.
struct ModelsFolder : shell::FolderSlot {};
shell::FolderSlot& models_dir(shell::AppHandle& app);

// A copy of the models folder.
std::optional<std::filesystem::path> get_models_directory(shell::AppHandle& app);

// Fills an empty engine slot with an engine over the models folder; a filled slot stays as it is.
// "Failed to initialize Parakeet engine: <reason>" when the engine cannot be made.
std::expected<void, std::string> parakeet_init(shell::AppHandle& app);

// Whether a model of the engine is Available after a fresh scan; false without an engine.
std::expected<bool, std::string> parakeet_has_available_models(shell::AppHandle& app);

// The name of the loaded model, when one is loaded and named.
std::optional<std::string> loaded_model_name(parakeet_engine::ParakeetEngine& engine);

// Scans, then loads and names one Available model: `preference` when it is one of them, else the
// first Int8 one, else the first. "Failed to discover Parakeet models: ...", "No Parakeet models
// are available. Please download a model to enable fast transcription." or "Failed to load
// Parakeet model <name>: <reason>" otherwise.
std::expected<std::string, std::string> load_ready_model(parakeet_engine::ParakeetEngine& engine,
                                                         const std::optional<std::string>& preference);

// The commands; also installs the unload that ends a batch transcription with this engine.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::parakeet_engine::commands
