#include "parakeet_engine/commands.h"

#include "log/log.h"

namespace app_lib::parakeet_engine::commands {

shell::FolderSlot MODELS_DIR;

std::expected<void, std::string> parakeet_init(shell::AppHandle&) {
  brisel_core::log::debug("app_lib::parakeet_engine::commands", "The Parakeet engine is not part of this build");
  return {};
}

}  // namespace app_lib::parakeet_engine::commands
