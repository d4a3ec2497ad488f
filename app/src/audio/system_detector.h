// The detector of running system-audio playback and the managed slot that holds it.
#pragma once

#include <memory>
#include <mutex>

namespace app_lib::audio::system_detector {

class SystemAudioDetector;

// Registered empty at start; the audio area fills and empties it.
struct SystemAudioDetectorSlot {
  std::mutex lock;
  std::shared_ptr<SystemAudioDetector> detector;
};

}  // namespace app_lib::audio::system_detector
