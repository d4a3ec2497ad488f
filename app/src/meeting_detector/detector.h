// The detector of running video meetings, one per process, held as managed state.
#pragma once

#include <memory>
#include <mutex>

namespace app_lib::meeting_detector {

namespace detector {
// A detector with at most one running monitoring task; made stopped.
class MeetingDetector {
 public:
  std::mutex lock;
};
}  // namespace detector

// A new stopped detector, shared; registered as managed state at start.
inline std::shared_ptr<detector::MeetingDetector> new_state() { return std::make_shared<detector::MeetingDetector>(); }

}  // namespace app_lib::meeting_detector
