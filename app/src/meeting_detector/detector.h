// The detector of running video meetings, one per process, held as managed state: a loop that
// looks at the on-screen windows every 5 s, offers a banner for a meeting it finds, and stops the
// recording such a banner started once the meeting's window has been gone for three checks.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "meeting_detector/notification.h"
#include "meeting_detector/signatures.h"
#include "shell/app_handle.h"

namespace app_lib::meeting_detector {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::meeting_detector";

inline constexpr std::chrono::seconds kCheckInterval{5};
// Checks in a row without the tracked platform's window before its recording is stopped.
inline constexpr unsigned kStopMissLimit = 3;

// Where the loop reads the windows from. Tests register their own as managed state; otherwise the
// application's desktop's list (the X server's), as the desktop was when it was asked.
struct WindowSource {
  std::function<std::vector<RawWindowInfo>()> enumerate_windows;

  static WindowSource of(shell::AppHandle& app);
};

namespace detector {

class MonitorLoop;

class MeetingDetector {
 public:
  MeetingDetector();
  ~MeetingDetector();

  // Spawns the monitor loop unless one is running (logs "Meeting detector already running").
  // Call with `lock` held.
  void start(shell::AppHandle& app);
  // Ends the monitor loop and waits for it, then empties the tracking slot; nothing without a
  // loop. Call with `lock` held.
  void stop();

  // The detector's one tracking slot, for its whole life: banners fill it, loops watch it.
  const std::shared_ptr<TrackingSlot>& tracked() const { return tracked_; }

  // The managed lock: start holds it while spawning, stop until the loop has ended.
  std::mutex lock;

 private:
  std::shared_ptr<TrackingSlot> tracked_;
  std::shared_ptr<MonitorLoop> task_;
};

}  // namespace detector

// A new stopped detector, shared; registered as managed state at start.
inline std::shared_ptr<detector::MeetingDetector> new_state() { return std::make_shared<detector::MeetingDetector>(); }

// Starts, respectively stops, the managed detector (under its lock). Without one, nothing.
void start(shell::AppHandle& app);
void stop(shell::AppHandle& app);

}  // namespace app_lib::meeting_detector
