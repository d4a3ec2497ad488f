#include "audio/recording/save_wait.h"
#include "audio/recording/save_wait_scope.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_places.h"
#include "settings/privacy/erasure_run.h"
#include "text/path_text.h"

namespace app_lib::audio::save_wait {
namespace {

namespace rc = recording_commands;

std::atomic<int> starts{0};

struct Awaited {
  std::mutex mutex;
  bool waiting = false;
  std::optional<std::string> folder;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  brisel_core::sync::SteadyTime deadline{};
};

Awaited& awaited() {
  static Awaited instance;
  return instance;
}

bool save_awaited() {
  Awaited& a = awaited();
  std::lock_guard lock(a.mutex);
  if (!a.waiting) return false;
  if (a.clock->now() < a.deadline) return true;
  a.waiting = false;
  return false;
}

}  // namespace

StartClaim::StartClaim(StartClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}

StartClaim::~StartClaim() {
  if (held_) starts.fetch_sub(1);
}

std::optional<StartClaim> claim_start() {
  StartClaim claim;
  if (!brisel_core::settings::privacy::erasure::RUNNING.take_if_free([&] {
        starts.fetch_add(1);
        claim.held_ = true;
      })) {
    return std::nullopt;
  }
  return claim;
}

void await_save(std::optional<std::string> folder, std::shared_ptr<brisel_core::sync::Clock> clock) {
  Awaited& a = awaited();
  std::lock_guard lock(a.mutex);
  a.waiting = true;
  a.folder = std::move(folder);
  a.deadline = clock->now() + kSaveBound;
  a.clock = std::move(clock);
}

void save_answered(const std::optional<std::string>& folder) {
  if (folder) {
    if (auto path = brisel_core::text::path_from_text(*folder)) recording_places::stop_following(*path);
  }
  Awaited& a = awaited();
  std::lock_guard lock(a.mutex);
  // A save of another folder (a recovered copy) does not end the wait; the awaited recording's
  // own save, or any save when the recording had no folder, does.
  if (a.waiting && (!a.folder || a.folder == folder)) a.waiting = false;
}

struct AwaitedScope::Saved {
  bool waiting = false;
  std::optional<std::string> folder;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  brisel_core::sync::SteadyTime deadline{};
};

AwaitedScope::AwaitedScope() : before_(std::make_unique<Saved>()) {
  Awaited& a = awaited();
  std::lock_guard lock(a.mutex);
  *before_ = Saved{std::exchange(a.waiting, false), std::exchange(a.folder, std::nullopt), std::exchange(a.clock, nullptr), a.deadline};
}

AwaitedScope::~AwaitedScope() {
  Awaited& a = awaited();
  std::lock_guard lock(a.mutex);
  a.waiting = before_->waiting;
  a.folder = std::move(before_->folder);
  a.clock = std::move(before_->clock);
  a.deadline = before_->deadline;
}

bool recording_running() { return starts.load() > 0 || rc::IS_RECORDING.load(); }

bool recording_in_progress() { return recording_running() || rc::IS_RECORDING_STOPPING.load() || save_awaited(); }

}  // namespace app_lib::audio::save_wait
