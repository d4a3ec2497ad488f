#include "sync/meeting_work.h"
#include "sync/meeting_work_scope.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "log/log.h"

namespace brisel_core::sync::meeting_work {

// The live claims, by meeting. Its lock is held only for the map's own operations.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<std::string, std::shared_ptr<Claim::Entry>, std::less<>> claims;
};

struct Claim::Entry {
  std::shared_ptr<Registry> registry;  // the registry the claim was made in
  std::string meeting_id;
  std::function<void()> stop;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  std::atomic<bool> stopped{false};
  std::atomic<bool> deleting{false};
};

namespace {

constexpr auto kTarget = "brisel_core::sync::meeting_work";

// The registry claims are made in now: the process's own, or a scope's while one lives.
struct Current {
  std::mutex mutex;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

Current& current_registry() {
  static Current instance;
  return instance;
}

std::shared_ptr<Registry> registry_now() {
  Current& c = current_registry();
  std::lock_guard lock(c.mutex);
  return c.registry;
}

// The write locks, shared by meetings whose ids hash alike: a write-back and an erasure of one
// meeting always meet on the same lock. Recursive, so a write-back that writes twice on one
// thread does not wait for itself.
std::recursive_mutex& write_lock(std::string_view meeting_id) {
  static std::array<std::recursive_mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(meeting_id) % locks.size()];
}

}  // namespace

Claim::Claim(std::string meeting_id, std::function<void()> stop) : entry_(std::make_shared<Entry>()) {
  entry_->meeting_id = std::move(meeting_id);
  entry_->stop = std::move(stop);
  entry_->registry = registry_now();
  Registry& r = *entry_->registry;
  std::lock_guard lock(r.mutex);
  r.claims.emplace(entry_->meeting_id, entry_);
}

Claim::Claim(Claim&& other) noexcept : entry_(std::move(other.entry_)) {}

Claim::~Claim() {
  if (!entry_) return;
  Registry& r = *entry_->registry;
  std::lock_guard lock(r.mutex);
  auto [first, last] = r.claims.equal_range(entry_->meeting_id);
  for (auto it = first; it != last; ++it) {
    if (it->second == entry_) {
      r.claims.erase(it);
      break;
    }
  }
  r.changed.notify_all();
}

const std::string& Claim::meeting_id() const { return entry_->meeting_id; }

const std::shared_ptr<CancelToken>& Claim::token() const { return entry_->token; }

bool Claim::stopped() const { return entry_->stopped.load(); }

bool Claim::deleting() const { return entry_->deleting.load(); }

Write::Write(std::string_view meeting_id, const CancelToken* token) : lock_(write_lock(meeting_id)) {
  allowed_ = !(token && token->is_cancelled());
}

Stopped stop_all(std::string_view meeting_id, Clock& clock, Duration limit, bool deleting) {
  const auto deadline = clock.now() + limit;
  const auto held = registry_now();
  Registry& r = *held;
  std::vector<std::shared_ptr<Claim::Entry>> running;
  {
    // Under the write lock: a write-back under way finishes first, and every later one finds its
    // token cancelled.
    std::lock_guard writes(write_lock(meeting_id));
    {
      std::lock_guard lock(r.mutex);
      auto [first, last] = r.claims.equal_range(meeting_id);
      for (auto it = first; it != last; ++it) running.push_back(it->second);
    }
    for (const auto& entry : running) {
      entry->deleting = deleting;
      entry->stopped = true;
      entry->token->cancel();
    }
  }
  if (running.empty()) return Stopped::Nothing;
  for (const auto& entry : running) {
    if (entry->stop) entry->stop();
  }
  std::unique_lock lock(r.mutex);
  const bool ended = clock.wait_until(lock, r.changed, deadline, [&] {
    for (const auto& entry : running) {
      auto [first, last] = r.claims.equal_range(meeting_id);
      for (auto it = first; it != last; ++it) {
        if (it->second == entry) return false;
      }
    }
    return true;
  });
  if (ended) return Stopped::Ended;
  lock.unlock();
  log::warn(kTarget, "Work on meeting {} still runs {} ms after it was stopped; its writes are refused",
            meeting_id, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return Stopped::StillRunning;
}

RegistryScope::RegistryScope() {
  Current& c = current_registry();
  std::lock_guard lock(c.mutex);
  before_ = std::exchange(c.registry, std::make_shared<Registry>());
}

RegistryScope::~RegistryScope() {
  Current& c = current_registry();
  std::lock_guard lock(c.mutex);
  c.registry = std::move(before_);
}

bool has_claim(std::string_view meeting_id) {
  const auto held = registry_now();
  Registry& r = *held;
  std::lock_guard lock(r.mutex);
  return r.claims.find(meeting_id) != r.claims.end();
}

bool has_stopped_claim(std::string_view meeting_id) {
  const auto held = registry_now();
  Registry& r = *held;
  std::lock_guard lock(r.mutex);
  auto [first, last] = r.claims.equal_range(meeting_id);
  for (auto it = first; it != last; ++it) {
    if (it->second->stopped) return true;
  }
  return false;
}

}  // namespace brisel_core::sync::meeting_work
