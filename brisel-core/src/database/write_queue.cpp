/*
 * Hands out one write turn per database file in order of arrival. wait() takes a free turn at once
 * or queues a Waiter that lives on the waiting thread's stack. Destroying the WriteTurn leads to
 * WriteQueue::release(), which passes the turn on. The queue's state is read and changed under
 * `mutex_`.
 */
#include "database/write_queue.h"

#include <algorithm>
#include <map>

namespace brisel_core::database {

WriteTurn::WriteTurn(WriteTurn&& other) noexcept : queue_(std::move(other.queue_)) {}

WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WriteTurn::~WriteTurn() { release(); }

void WriteTurn::release() {
  // Moving the pointer out first leaves this turn empty, so releasing it again does nothing.
  if (auto queue = std::move(queue_)) queue->release();
}

std::shared_ptr<WriteQueue> WriteQueue::for_file(const std::string& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<WriteQueue>> registry;
  std::lock_guard lock(registry_mutex);
  // Files no connection uses any more leave the registry as it is looked at.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[path];
  auto queue = slot.lock();
  if (!queue) {
    queue = std::make_shared<WriteQueue>();
    slot = queue;
  }
  return queue;
}

std::optional<WriteTurn> WriteQueue::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto me = std::this_thread::get_id();
  if (taken_ && holder_ == me) return WriteTurn();
  if (!taken_ && waiters_.empty()) {
    taken_ = true;
    holder_ = me;
    return WriteTurn(shared_from_this());
  }
  Waiter waiter;
  waiter.thread = me;
  waiters_.push_back(&waiter);
  waiter.ready.wait_until(lock, deadline, [&] { return waiter.granted; });
  if (waiter.granted) return WriteTurn(shared_from_this());
  // The lock is held again here, so no grant can slip in. The pointer must leave the line before
  // `waiter` is destroyed, or release() would write to a dead object.
  std::erase(waiters_, &waiter);
  return std::nullopt;
}

void WriteQueue::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    taken_ = false;
    holder_ = {};
    return;
  }
  // Handed straight to the first in line: nobody arriving meanwhile can overtake it.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  holder_ = next->thread;
  next->granted = true;
  // Notifying under the lock keeps the woken thread from destroying its Waiter while it is still
  // in use here.
  next->ready.notify_one();
}

}  // namespace brisel_core::database
