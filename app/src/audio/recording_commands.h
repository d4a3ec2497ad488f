// Process-wide flags of the recording commands.
#pragma once

#include <atomic>

namespace app_lib::audio::recording_commands {

// True while a recording runs: set once the start has it running, cleared by the stop.
extern std::atomic<bool> IS_RECORDING;
// True while a stop is under way.
extern std::atomic<bool> IS_RECORDING_STOPPING;

}  // namespace app_lib::audio::recording_commands
