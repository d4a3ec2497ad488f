// The daily sweep: one chain of timer steps, none of which holds a thread while it waits.
#include "retention/daily_sweep.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "database/kept_copies_removal.h"
#include "export/export.h"
#include "log/log.h"
#include "retention/pass_time.h"
#include "settings/retention_sweep.h"
#include "database/state.h"

namespace app_lib::retention {
namespace {

constexpr std::chrono::seconds kDatabaseCheck{60};
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kStagedExportAge{3'600};
// The wait between passes is measured on the clock that counts suspend, looked at this often on
// the ordinary timers (which stop while the computer sleeps).
constexpr std::chrono::hours kWaitLook{1};

namespace db = brisel_core::database;
using brisel_core::sync::Duration;

class DailySweep : public std::enable_shared_from_this<DailySweep> {
 public:
  DailySweep(shell::AppHandle& app, DailySweepSeams seams) : app_(app), link_(app.link()), seams_(std::move(seams)) {}

  // The first look runs at once; the timer only hands over, since a pass reads files and the
  // database, which may wait.
  void schedule(std::chrono::seconds delay) {
    if (delay <= std::chrono::seconds::zero()) return run_step();
    seams_.clock->after(delay, [self = shared_from_this()] { self->run_step(); });
  }

  // The next pass a day after this one, counting the time the computer sleeps; a restart of the
  // computer ends the wait at the next look.
  void schedule_day() { wait_until(seams_.clock->boot_id(), seams_.clock->since_boot() + kDay); }

 private:
  // Through the application's link: a step that falls due once the application has ended is let
  // go, and `app_` is used only within one.
  void run_step() {
    link_.spawn_blocking([self = shared_from_this()](shell::AppHandle&) { self->step(); });
  }

  void wait_until(std::string boot_id, Duration due) {
    const auto since_boot = seams_.clock->since_boot();
    if (seams_.clock->boot_id() != boot_id || since_boot >= due) return run_step();
    const Duration look = std::min<Duration>(due - since_boot, kWaitLook);
    seams_.clock->after(look, [self = shared_from_this(), boot_id = std::move(boot_id), due] { self->wait_until(boot_id, due); });
  }

  // Waiting for the database, or one pass and the export clean-up; then the next step is set,
  // whatever happened in this one, so the chain never breaks.
  void step() {
    auto state = app_.state().get<state::AppState>();
    if (!state) return schedule(kDatabaseCheck);
    try {
      pass(*state->pool());
      seams_.clear_staged_exports(app_, kStagedExportAge);
    } catch (const std::exception& e) {
      brisel_core::log::error(kTarget, "retention: sweep failed: {}", e.what());
    }
    schedule_day();
  }

  void pass(db::Pool& pool) {
    const auto data = app_.app_data_dir();
    const std::filesystem::path data_dir = data ? *data : std::filesystem::path();
    // What an earlier run's removals left for the kept copies of the database is done first.
    if (!copies_checked_) {
      (void)brisel_core::database::kept_copies::finish_noted(data_dir, pool);
      copies_checked_ = true;
    }
    const auto report = sweep_pass(app_, pool, *seams_.clock, seams_.roots(app_));
    if (!report) {
      brisel_core::log::error(kTarget, "retention: sweep failed: {}", report.error().display());
    } else if (report->recordings_deleted > 0 || report->sessions_deleted > 0) {
      brisel_core::log::info(kTarget, "retention: {}", report->debug_text());
    }
  }

  shell::AppHandle& app_;
  const shell::AppLink link_;
  DailySweepSeams seams_;
  bool copies_checked_ = false;
};

}  // namespace

void start_daily_sweep(shell::AppHandle& app) { start_daily_sweep(app, {}); }

void start_daily_sweep(shell::AppHandle& app, DailySweepSeams seams) {
  if (!seams.clock) seams.clock = clock_of(app);
  if (!seams.roots) seams.roots = recordings_roots;
  if (!seams.clear_staged_exports) seams.clear_staged_exports = export_::clear_old_staged_exports;
  std::make_shared<DailySweep>(app, std::move(seams))->schedule(std::chrono::seconds::zero());
}

}  // namespace app_lib::retention
