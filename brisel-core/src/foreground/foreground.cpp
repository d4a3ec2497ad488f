#include "foreground/foreground.h"

#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "sync/process_state.h"

namespace brisel_core::foreground {
namespace {

std::atomic<bool> APP_FOREGROUND{true};
// Only grows (a waiter compares it with an epoch it saw), so it is never put back.
std::atomic<std::uint64_t> FOREGROUND_EPOCH{0};

// Waiters sleep on this between polls so that a return to the front wakes them at once; the poll
// interval still bounds how late a cancel is noticed.
std::mutex wake_mutex;
std::condition_variable wake;

bool gate_open(std::optional<std::uint64_t> past_epoch) {
  // Given 2, the gate stays shut at epoch 2 even while the flag is true, and can open from 3.
  if (past_epoch && FOREGROUND_EPOCH.load() <= *past_epoch) return false;
  return APP_FOREGROUND.load();
}

// The window system's answer for the one main window; a case that sets it is told when it leaves
// it changed, and it is put back as a change of the window would (a return to the front counts).
const bool kForegroundEnrolled = process_state::enrol({
    .name = "the application-foreground flag",
    .read = [] { return std::string(APP_FOREGROUND.load() ? "in front" : "behind"); },
    .save = [] { return [was = APP_FOREGROUND.load()] { set_foreground(was); }; },
});

}  // namespace

bool is_foreground() { return APP_FOREGROUND.load(); }

bool set_foreground(bool foreground) {
  const bool previous = APP_FOREGROUND.exchange(foreground);
  // A first call with true leaves the epoch at 0, because the flag starts true.
  if (foreground && !previous) {
    FOREGROUND_EPOCH.fetch_add(1);
    // Locking after both stores means a waiter that just found the gate shut is already asleep
    // when notified, so it cannot miss the wake.
    std::lock_guard lock(wake_mutex);
    wake.notify_all();
  }
  return previous;
}

std::uint64_t foreground_epoch() { return FOREGROUND_EPOCH.load(); }

void wait_for_foreground_named(std::optional<std::uint64_t> past_epoch,
                               const std::shared_ptr<std::atomic<bool>>& cancel, std::string_view name) {
  bool logged = false;
  for (;;) {
    if (gate_open(past_epoch)) return;
    if (cancel && cancel->load()) return;
    if (!logged) {
      log::info("brisel_core::foreground",
                "{} is waiting for the app to come to the front (the GPU is not available in the background)", name);
      logged = true;
    }
    std::unique_lock lock(wake_mutex);
    // The predicate ignores `cancel`; the next pass of the loop checks it.
    wake.wait_for(lock, kPollInterval, [&] { return gate_open(past_epoch); });
  }
}

void wait_for_foreground(std::optional<std::uint64_t> past_epoch, const std::shared_ptr<std::atomic<bool>>& cancel) {
  wait_for_foreground_named(past_epoch, cancel, "Work");
}

}  // namespace brisel_core::foreground
