// Retention in the running application: the recordings folders that every deletion of meeting
// files is confined to, the commands of the privacy page (settings, preview, holds, storage,
// freeing audio), and the daily sweep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "database/date_time.h"
#include "ipc/command_table.h"
#include "settings/retention.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::retention {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::retention";

using brisel_core::settings::retention::Roots;

// The default recordings folder, then the recording preferences' save folder when they load.
// Computed afresh for every use; the same folder may be listed twice.
Roots recordings_roots(shell::AppHandle& app);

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

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::retention
