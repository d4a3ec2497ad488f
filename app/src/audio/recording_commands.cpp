/*
 * Defines the process-wide recording flags and the manager slot, and tells whether a given
 * recording state belongs to the recording now running.
 */
#include "audio/recording_commands.h"

#include "audio/recording_manager.h"

namespace app_lib::audio::recording_commands {

std::atomic<bool> IS_RECORDING{false};
std::atomic<bool> IS_RECORDING_STOPPING{false};

RecordingManagerSlot::RecordingManagerSlot() = default;
RecordingManagerSlot::~RecordingManagerSlot() = default;
RecordingManagerSlot RECORDING_MANAGER;

bool session_live(const std::shared_ptr<recording_state::RecordingState>& state) {
  // Read before the lock, so that a stop under way is answered without waiting for the mutex.
  if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) return false;
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  return RECORDING_MANAGER.manager && RECORDING_MANAGER.manager->recording_state() == state;
}

}  // namespace app_lib::audio::recording_commands
