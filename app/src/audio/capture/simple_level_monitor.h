// The level display's feed: a synthetic level, a smooth wave between 0 and 0.8, for each device
// name the page passes, ten times a second, as the event "audio-levels". It opens no device.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::simple_level_monitor {

inline constexpr std::chrono::milliseconds kTick{100};

// What the level task runs on.
struct LevelSeams {
  // The ticks' timers and the start's own wait for a previous task.
  std::shared_ptr<brisel_core::sync::Clock> clock;
  // Sends one "audio-levels" payload.
  std::function<void(const nlohmann::json&)> emit;
  // Kept by the task until its last tick lets go of it: what the monitor lives in, when that may
  // end before a tick still due on the clock.
  std::shared_ptr<const void> keep;

  // The process-wide clock, the application's events and its monitor kept.
  static LevelSeams for_app(shell::AppHandle& app);
};

// The level of tick `n` (from 1): |sin(0.1 n)| × 0.8, in single precision as the phase adds up.
float level_at_tick(int n);

class LevelMonitor {
 public:
  explicit LevelMonitor(std::atomic<bool>& flag) : flag_(flag) {}

  // Ends a task still running (waiting for it, and at least one tick), then starts one for `names`.
  void start(std::vector<std::string> names, LevelSeams seams);
  // The running task ends after its current tick.
  void stop();
  bool is_monitoring() const { return flag_.load(); }

 private:
  struct Task;
  void tick(std::shared_ptr<Task> task);
  void ended();
  friend struct Task;

  std::atomic<bool>& flag_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Whether the application's level task should run.
bool is_monitoring(shell::AppHandle& app);

// start_audio_level_monitoring and stop_audio_level_monitoring.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::simple_level_monitor
