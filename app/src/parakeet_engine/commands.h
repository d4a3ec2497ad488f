// The Parakeet engine's commands and process-wide state.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace app_lib::parakeet_engine::commands {

// The folder the Parakeet models live in; empty until start-up sets it.
struct ModelsDir {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};
extern ModelsDir MODELS_DIR;

}  // namespace app_lib::parakeet_engine::commands
