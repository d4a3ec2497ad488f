#include "audio/recording_commands.h"

namespace app_lib::audio::recording_commands {

std::atomic<bool> IS_RECORDING{false};
std::atomic<bool> IS_RECORDING_STOPPING{false};

}  // namespace app_lib::audio::recording_commands
