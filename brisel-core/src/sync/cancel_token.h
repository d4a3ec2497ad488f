// A flag that long work checks between its steps, and that waiters and callbacks can watch.
// Cancelled once, never reset. Every member may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace brisel_core::sync {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the flag, wakes every waiter and runs every registered callback once, on this thread.
  void cancel();

  bool is_cancelled() const;

  // Waits until the token is cancelled or `timeout` has passed; true when it is cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Runs `fn` when the token is cancelled (at once, on this thread, when it already is). The id
  // removes the callback again; `fn` must not call back into this token.
  std::uint64_t on_cancel(std::function<void()> fn) const;

  // Removes a callback; once this returns the callback is not running and never runs again.
  void remove_on_cancel(std::uint64_t id) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  mutable std::uint64_t next_id_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  // Held while callbacks run, so that removal waits for a running callback.
  mutable std::mutex running_;
};

}  // namespace brisel_core::sync
