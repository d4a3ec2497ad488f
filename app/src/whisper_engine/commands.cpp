#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine::commands {

shell::FolderSlot MODELS_DIR;

}  // namespace app_lib::whisper_engine::commands
