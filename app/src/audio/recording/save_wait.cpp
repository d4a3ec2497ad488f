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
  // What the stopped recording hands over to be kept until its save (the marks that keep other
  // copies off its folder), and the timer that lets it go at the bound.
  std::shared_ptr<void> kept;
  // Which hand-over the pending timer is for: a timer of an earlier one does nothing.
  std::uint64_t handed_over = 0;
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

// Lets go of what the awaited recording handed over (lock held); answers it, to be dropped
// without the lock.
std::shared_ptr<void> let_go(Awaited& a) { return std::exchange(a.kept, nullptr); }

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

void await_save(std::optional<std::string> folder, std::shared_ptr<brisel_core::sync::Clock> clock, std::shared_ptr<void> keep) {
  Awaited& a = awaited();
  std::shared_ptr<void> earlier;
  {
    std::lock_guard lock(a.mutex);
    earlier = let_go(a);
    a.waiting = true;
    a.folder = std::move(folder);
    a.deadline = clock->now() + kSaveBound;
    a.clock = clock;
    a.kept = std::move(keep);
    const std::uint64_t mine = ++a.handed_over;
    if (a.kept) {
      (void)clock->after(kSaveBound, [mine] {
        Awaited& again = awaited();
        std::shared_ptr<void> gone;
        std::lock_guard held(again.mutex);
        if (again.handed_over == mine) gone = let_go(again);
      });
    }
  }
}

void save_answered(const std::optional<std::string>& folder) {
  if (folder) {
    if (auto path = brisel_core::text::path_from_text(*folder)) recording_places::stop_following(*path);
  }
  Awaited& a = awaited();
  std::shared_ptr<void> gone;
  std::lock_guard lock(a.mutex);
  // A save of another folder (a recovered copy) does not end the wait; the awaited recording's
  // own save, or any save when the recording had no folder, does.
  if (a.waiting && (!a.folder || a.folder == folder)) {
    a.waiting = false;
    gone = let_go(a);
  }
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
  std::shared_ptr<void> gone;
  std::lock_guard lock(a.mutex);
  gone = let_go(a);
  ++a.handed_over;
  a.waiting = before_->waiting;
  a.folder = std::move(before_->folder);
  a.clock = std::move(before_->clock);
  a.deadline = before_->deadline;
}

bool recording_running() { return starts.load() > 0 || rc::IS_RECORDING.load(); }

bool recording_in_progress() { return recording_running() || rc::IS_RECORDING_STOPPING.load() || save_awaited(); }

}  // namespace app_lib::audio::save_wait
