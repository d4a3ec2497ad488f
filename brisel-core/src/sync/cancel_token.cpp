/*
 * Keeps the flag and the callbacks under one mutex, so a callback is either stored before the
 * cancel or run at once.
 */
#include "sync/cancel_token.h"

namespace brisel_core::sync {

void CancelToken::cancel() {
  // Taken before mutex_, as in remove_on_cancel; the opposite order in one of them could deadlock.
  std::lock_guard running(running_);
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // A copy, so the callbacks run without mutex_ and is_cancelled does not block behind them.
    callbacks = callbacks_;
  }
  changed_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return cancelled_; });
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (!cancelled_) {
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

void CancelToken::remove_on_cancel(std::uint64_t id) const {
  std::lock_guard running(running_);
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace brisel_core::sync
