/*
 * Makes steps that share a meeting id run one after another, while steps with no id in common run
 * side by side. A step waits until none of its ids is in `held_`, enters them under `mutex_`, and
 * carries them in a Step whose destruction takes them out again. All waiters share one condition
 * variable, so each release wakes them all to check their own ids.
 */
#include "settings/retention_lock.h"

#include <algorithm>
#include <utility>

namespace brisel_core::settings::retention {

RemovalLock REMOVAL;

RemovalLock::Step::Step(Step&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), ids_(std::move(other.ids_)) {}

RemovalLock::Step& RemovalLock::Step::operator=(Step&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

RemovalLock::Step::~Step() { release(); }

void RemovalLock::Step::release() {
  // Clearing the pointer first makes a second release, or that of a moved-from step, do nothing.
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(ids_);
}

bool RemovalLock::free_for(const std::vector<std::string>& ids) const {
  return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return held_.contains(id); });
}

void RemovalLock::release(const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
      if (auto it = held_.find(id); it != held_.end()) held_.erase(it);
    }
  }
  changed_.notify_all();
}

RemovalLock::Step RemovalLock::removal(std::vector<std::string> ids, const sync::CancelToken* cancel) {
  std::sort(ids.begin(), ids.end());
  // A repeated id would count this one step twice in `waiting_for`; b, a, b becomes a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::uint64_t wake = 0;
  if (cancel) {
    // Passing through the mutex keeps the notify from falling between the waiter's check and its
    // sleep, where it would be lost.
    wake = cancel->on_cancel([this] {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
  }
  std::function<void(const std::vector<std::string>&)> watch;
  {
    std::unique_lock lock(mutex_);
    waiting_.insert(ids.begin(), ids.end());
    // Takes all ids or none: while b is held, a step waiting for a and b leaves a free.
    changed_.wait(lock, [&] { return (cancel && cancel->is_cancelled()) || free_for(ids); });
    // Erasing by iterator drops one entry; by key it would also drop other waiters on the same id.
    for (const auto& id : ids) waiting_.erase(waiting_.find(id));
    if (cancel && cancel->is_cancelled()) {
      lock.unlock();
      cancel->remove_on_cancel(wake);
      return Step();
    }
    held_.insert(ids.begin(), ids.end());
    watch = watch_;
  }
  if (cancel) cancel->remove_on_cancel(wake);
  Step step(this, std::move(ids));
  // Runs without the mutex, so the watcher can call `waiting_for`.
  if (watch) watch(step.ids_);
  return step;
}

RemovalLock::Step RemovalLock::hold(std::string meeting_id, sync::Clock& clock, sync::Duration limit) {
  std::vector<std::string> ids{std::move(meeting_id)};
  std::unique_lock lock(mutex_);
  waiting_.insert(ids.front());
  const bool free = clock.wait_for(lock, changed_, limit, [&] { return free_for(ids); });
  waiting_.erase(waiting_.find(ids.front()));
  // On a timeout nothing has entered `held_`, so the empty step has nothing to give back.
  if (!free) return Step();
  held_.insert(ids.front());
  return Step(this, std::move(ids));
}

std::size_t RemovalLock::waiting_for(std::string_view meeting_id) const {
  std::lock_guard lock(mutex_);
  return waiting_.count(meeting_id);
}

RemovalLock::WatchScope::WatchScope(std::function<void(const std::vector<std::string>&)> seen) {
  std::lock_guard lock(REMOVAL.mutex_);
  before_ = std::exchange(REMOVAL.watch_, std::move(seen));
}

RemovalLock::WatchScope::~WatchScope() {
  std::lock_guard lock(REMOVAL.mutex_);
  REMOVAL.watch_ = std::move(before_);
}

}  // namespace brisel_core::settings::retention
