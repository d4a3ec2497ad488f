#include "whisper_engine/commands.h"

namespace app_lib::whisper_engine::commands {

ModelsDir MODELS_DIR;

}  // namespace app_lib::whisper_engine::commands
