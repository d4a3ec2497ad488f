// A recording becomes a meeting only when the page has saved it: from the moment a start looks at
// RUNNING until the page's save of the stopped recording has answered, an erasure or
// delete-everything would miss what it makes (its folder already names the meeting). Such a run
// is refused for that time, and a start is refused while a run holds or waits for RUNNING: each
// side looks at the other and takes its own flag in one step, under RUNNING's own mutex. What is
// awaited is the application's (its recording's state holds it).
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/clock.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::save_wait {

// The application's part: starts under way, and the stopped recording whose save is awaited.
struct Waits {
  std::atomic<int> starts{0};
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

// How long after the stop a page that never saves keeps removals waiting.
inline constexpr std::chrono::seconds kSaveBound{60};

// Held by a start from its look at RUNNING until it has the recording running (its running flag
// set) or has failed.
class StartClaim {
 public:
  StartClaim(StartClaim&& other) noexcept;
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim();

 private:
  friend std::optional<StartClaim> claim_start(shell::AppHandle& app);
  StartClaim() = default;
  std::shared_ptr<Waits> waits_;
};

// None while an erasure or delete-everything holds or waits for RUNNING.
std::optional<StartClaim> claim_start(shell::AppHandle& app);

// Called by the stop before the recording stops counting as running: the page's save of the
// recording in `folder` (none when the stop had no folder) is awaited until kSaveBound has passed
// on `clock`. `keep` (the recording's folder marks) is kept until then, or until the save.
void await_save(shell::AppHandle& app, std::optional<std::string> folder, std::shared_ptr<brisel_core::sync::Clock> clock,
                std::shared_ptr<void> keep = nullptr);

// The page's save of the recording in `folder` has answered, saved or not (the page then keeps its
// copy for the next start).
void save_answered(shell::AppHandle& app, const std::optional<std::string>& folder);

// Whether a recording is starting, running, stopping or waiting for its save. Read by the runs
// under RUNNING's mutex.
bool recording_in_progress(shell::AppHandle& app);
// Only a start under way or a recording running (what "Stop the recording first." is about).
bool recording_running(shell::AppHandle& app);

}  // namespace app_lib::audio::save_wait
