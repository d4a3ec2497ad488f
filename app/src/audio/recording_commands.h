// Process-wide state of the recording commands.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace app_lib::audio::recording_manager {
class RecordingManager;
}
namespace app_lib::audio::recording_state {
class RecordingState;
}

namespace app_lib::audio::recording_commands {

// True while a recording runs: set once the start has it running, cleared by the stop.
extern std::atomic<bool> IS_RECORDING;
// True while a stop is under way.
extern std::atomic<bool> IS_RECORDING_STOPPING;

// The manager of the running recording, or nothing. The lock is held only to look, take or put,
// never across a wait.
struct RecordingManagerSlot {
  std::mutex mutex;
  std::unique_ptr<recording_manager::RecordingManager> manager;

  RecordingManagerSlot();
  ~RecordingManagerSlot();
};
extern RecordingManagerSlot RECORDING_MANAGER;

// Whether the recording that `state` belongs to is still the live one: IS_RECORDING is set,
// IS_RECORDING_STOPPING is not, and RECORDING_MANAGER holds a manager whose state is this very
// object. Takes the RECORDING_MANAGER lock briefly.
bool session_live(const std::shared_ptr<recording_state::RecordingState>& state);

}  // namespace app_lib::audio::recording_commands
