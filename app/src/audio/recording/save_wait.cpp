#include "audio/recording/save_wait.h"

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

std::shared_ptr<Waits> waits_of(shell::AppHandle& app) {
  auto area = rc::shared_recording_area(app);
  return std::shared_ptr<Waits>(area, &area->save_waits);
}

bool save_awaited(Waits& a) {
  std::lock_guard lock(a.mutex);
  if (!a.waiting) return false;
  if (a.clock->now() < a.deadline) return true;
  a.waiting = false;
  return false;
}

// Lets go of what the awaited recording handed over (lock held); answers it, to be dropped
// without the lock.
std::shared_ptr<void> let_go(Waits& a) { return std::exchange(a.kept, nullptr); }

}  // namespace

StartClaim::StartClaim(StartClaim&& other) noexcept : waits_(std::exchange(other.waits_, nullptr)) {}

StartClaim::~StartClaim() {
  if (waits_) waits_->starts.fetch_sub(1);
}

std::optional<StartClaim> claim_start(shell::AppHandle& app) {
  StartClaim claim;
  auto waits = waits_of(app);
  if (!brisel_core::settings::privacy::erasure::RUNNING.take_if_free([&] {
        waits->starts.fetch_add(1);
        claim.waits_ = waits;
      })) {
    return std::nullopt;
  }
  return claim;
}

void await_save(shell::AppHandle& app, std::optional<std::string> folder, std::shared_ptr<brisel_core::sync::Clock> clock,
                std::shared_ptr<void> keep) {
  const auto waits = waits_of(app);
  Waits& a = *waits;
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
      // The clock may outlive the application: the timer reaches its waits only while they are.
      (void)clock->after(kSaveBound, [mine, weak = std::weak_ptr<Waits>(waits)] {
        const auto again = weak.lock();
        if (!again) return;
        std::shared_ptr<void> gone;
        std::lock_guard held(again->mutex);
        if (again->handed_over == mine) gone = let_go(*again);
      });
    }
  }
}

void save_answered(shell::AppHandle& app, const std::optional<std::string>& folder) {
  if (folder) {
    if (auto path = brisel_core::text::path_from_text(*folder)) recording_places::stop_following(*path);
  }
  const auto waits = waits_of(app);
  Waits& a = *waits;
  std::shared_ptr<void> gone;
  std::lock_guard lock(a.mutex);
  // A save of another folder (a recovered copy) does not end the wait; the awaited recording's
  // own save, or any save when the recording had no folder, does.
  if (a.waiting && (!a.folder || a.folder == folder)) {
    a.waiting = false;
    gone = let_go(a);
  }
}

bool recording_running(shell::AppHandle& app) {
  auto& area = rc::recording_area(app);
  return area.save_waits.starts.load() > 0 || area.running->recording.load();
}

bool recording_in_progress(shell::AppHandle& app) {
  auto& area = rc::recording_area(app);
  return recording_running(app) || area.running->stopping.load() || save_awaited(area.save_waits);
}

}  // namespace app_lib::audio::save_wait
