#include "parakeet_engine/commands.h"

namespace app_lib::parakeet_engine::commands {

shell::FolderSlot MODELS_DIR;

}  // namespace app_lib::parakeet_engine::commands
