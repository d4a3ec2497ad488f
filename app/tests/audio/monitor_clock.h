// The device monitor's waits on a clock the test moves by hand. The monitoring task runs on its
// own thread and waits here; the test moves time on (or wakes the task through the host) and then
// returns only once the task has finished that check and waits again, so whatever the check sent
// is there to be seen.
//
//   ManualClock clock;
//   ... start a monitor whose seams' wait is clock.wait() ...
//   clock.settle();            // the task waits for the first time
//   clock.advance(2s);         // the first check has run
//   host->disconnect("mic");   // wakes the task
//   clock.settle();            // the check the wake caused has run
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/device_change_listeners.h"
#include "audio/device_monitor.h"

namespace app_lib::audio::test {

class ManualClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  device_monitor::WaitForWake wait() {
    return [this](device_monitor::DeviceChangeNotifier& notifier, duration interval) { return wait_here(notifier, interval); };
  }

  // Moves time on by `by`; when that ends the task's wait, returns once the task waits again.
  void advance(duration by) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return waiting_ && waits_ == seen_; })) {
      ADD_FAILURE() << "the monitoring task is not waiting where the test expects it";
      return;
    }
    now_ += by;
    if (now_ >= deadline_) await_next_wait(lock);
  }

  // Returns once the task has begun a wait the test has not seen yet: its first, or the one after
  // a check that a wake caused.
  void settle() {
    std::unique_lock lock(mutex_);
    await_next_wait(lock);
  }

  // The interval of every wait so far, in order.
  std::vector<duration> intervals() const {
    std::lock_guard lock(mutex_);
    return intervals_;
  }

 private:
  static constexpr std::chrono::seconds kPatience{5};

  bool wait_here(device_monitor::DeviceChangeNotifier& notifier, duration interval) {
    std::unique_lock lock(mutex_);
    intervals_.push_back(interval);
    deadline_ = now_ + interval;
    ++waits_;
    waiting_ = true;
    changed_.notify_all();
    for (;;) {
      lock.unlock();
      const bool woken = notifier.wait_for(std::chrono::milliseconds(1));
      lock.lock();
      if (woken || now_ >= deadline_) {
        waiting_ = false;
        return woken;
      }
    }
  }

  void await_next_wait(std::unique_lock<std::mutex>& lock) {
    if (!changed_.wait_for(lock, kPatience, [&] { return waiting_ && waits_ > seen_; })) {
      ADD_FAILURE() << "the monitoring task did not wait again";
      return;
    }
    seen_ = waits_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::vector<duration> intervals_;
  std::uint64_t waits_ = 0;  // waits begun
  std::uint64_t seen_ = 0;   // waits the test has caught up with
  bool waiting_ = false;
};

}  // namespace app_lib::audio::test
