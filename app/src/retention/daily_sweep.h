// The daily sweep of retention: a pass a day, in the running application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "retention/retention.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::retention {

// What the daily sweep calls out to; each defaults to the application's own.
struct DailySweepSeams {
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the application's clock (retention/pass_time.h)
  std::function<Roots(shell::AppHandle&)> roots;
  std::function<void(shell::AppHandle&, std::chrono::seconds)> clear_staged_exports;
};

// Starts the daily sweep and returns at once. It looks for the open database at once and every
// 60 s until it is there, then runs a pass, clears staged exports older than an hour, and waits
// 86,400 s from the end of each pass, counting the time the computer sleeps. It never ends on its
// own. A pass ages meetings by the vouched time (retention/pass_time.h), as every retention pass
// does; its first pass first finishes what earlier removals left for the kept copies of the
// database (database/kept_copies_removal.h).
void start_daily_sweep(shell::AppHandle& app);
void start_daily_sweep(shell::AppHandle& app, DailySweepSeams seams);

}  // namespace app_lib::retention
