#include "whisper_engine/commands.h"

#include "log/log.h"

namespace app_lib::whisper_engine::commands {

shell::FolderSlot MODELS_DIR;

std::expected<void, std::string> whisper_init(shell::AppHandle&) {
  brisel_core::log::debug("app_lib::whisper_engine::commands", "The Whisper engine is not part of this build");
  return {};
}

}  // namespace app_lib::whisper_engine::commands
