// The detector of the computer playing sound: it tells when the default output device starts or
// stops playing, and which applications play. It follows the sound server's change events: a
// playback stream appearing, pausing or ending, and the default output changing.
//
// A change that comes within 500 ms of the last accepted one is not lost: it is looked at again
// when the 500 ms have passed, so a short sound is reported as started and then as stopped. A
// stopped detector reports nothing more, and a new start reports each change once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_host.h"
#include "shell/app_handle.h"
#include "sync/clock.h"
#include "shell/runtime.h"

namespace app_lib::audio::system_detector {

struct SystemAudioEvent {
  enum class Kind { SystemAudioStarted, SystemAudioStopped };
  Kind kind = Kind::SystemAudioStopped;
  std::vector<std::string> apps;  // for a start: the applications playing then (may be empty)
};

using EventCallback = std::function<void(const SystemAudioEvent&)>;

inline constexpr std::chrono::milliseconds kDebounce{500};

// What the detector runs on.
struct DetectorSeams {
  std::shared_ptr<platform::audio_host::AudioHost> host;
  // Runs work in the order posted, off the host's thread (where the host may be called).
  std::function<void(shell::Task)> post;
  // The debounce's time and its timer.
  std::shared_ptr<brisel_core::sync::Clock> clock;

  // The process-wide host, a strand of the application's run time, the process-wide clock.
  static DetectorSeams for_app(shell::AppHandle& app);
};

// The names of the applications whose streams play now (paused streams and players without a
// name left out), in the server's order, duplicates kept; empty when the server cannot be asked.
std::vector<std::string> list_system_audio_using_apps(platform::audio_host::AudioHost& host);

class SystemAudioDetector {
 public:
  explicit SystemAudioDetector(DetectorSeams seams);
  ~SystemAudioDetector();
  SystemAudioDetector(const SystemAudioDetector&) = delete;
  SystemAudioDetector& operator=(const SystemAudioDetector&) = delete;

  // Starts watching; a second start while watching changes nothing. The state at the start is
  // only noted, never reported.
  void start(EventCallback callback);
  // Ends the watch; once it returns, the callback is never called again.
  void stop();
  bool is_running() const;

  struct Watch;

 private:
  DetectorSeams seams_;
  mutable std::mutex mutex_;
  std::shared_ptr<Watch> watch_;
};

// The managed slot, registered empty at start; the monitoring commands fill and empty it.
struct SystemAudioDetectorSlot {
  std::mutex lock;
  std::shared_ptr<SystemAudioDetector> detector;
};

}  // namespace app_lib::audio::system_detector
