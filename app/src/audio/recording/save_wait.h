// A recording becomes a meeting only when the page has saved it: from the moment a start looks at
// RUNNING until the page's save of the stopped recording has answered, an erasure or
// delete-everything would miss what it makes (its folder already names the meeting). Such a run
// is refused for that time, and a start is refused while a run holds or waits for RUNNING: each
// side looks at the other and takes its own flag in one step, under RUNNING's own mutex.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/clock.h"

namespace app_lib::audio::save_wait {

// How long after the stop a page that never saves keeps removals waiting.
inline constexpr std::chrono::seconds kSaveBound{60};

// Held by a start from its look at RUNNING until it has the recording running (IS_RECORDING set)
// or has failed.
class StartClaim {
 public:
  StartClaim(StartClaim&& other) noexcept;
  StartClaim& operator=(StartClaim&&) = delete;
  ~StartClaim();

 private:
  friend std::optional<StartClaim> claim_start();
  StartClaim() = default;
  bool held_ = false;
};

// None while an erasure or delete-everything holds or waits for RUNNING.
std::optional<StartClaim> claim_start();

// Called by the stop before the recording stops counting as running: the page's save of the
// recording in `folder` (none when the stop had no folder) is awaited until kSaveBound has passed
// on `clock`. `keep` (the recording's folder marks) is kept until then, or until the save.
void await_save(std::optional<std::string> folder, std::shared_ptr<brisel_core::sync::Clock> clock, std::shared_ptr<void> keep = nullptr);

// The page's save of the recording in `folder` has answered, saved or not (the page then keeps its
// copy for the next start).
void save_answered(const std::optional<std::string>& folder);

// Whether a recording is starting, running, stopping or waiting for its save. Read by the runs
// under RUNNING's mutex.
bool recording_in_progress();
// Only a start under way or a recording running (what "Stop the recording first." is about).
bool recording_running();

}  // namespace app_lib::audio::save_wait
