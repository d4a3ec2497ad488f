// The daily sweep: one chain of timer steps, none of which holds a thread while it waits.

#include <exception>

#include "export/export.h"
#include "log/log.h"
#include "retention/retention.h"
#include "settings/retention_sweep.h"
#include "state.h"

namespace app_lib::retention {
namespace {

constexpr auto kTarget = "app_lib::retention";
constexpr std::chrono::seconds kDatabaseCheck{60};
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kStagedExportAge{3'600};

class DailySweep : public std::enable_shared_from_this<DailySweep> {
 public:
  DailySweep(shell::AppHandle& app, DailySweepSeams seams) : app_(app), seams_(std::move(seams)) {}

  // The first look runs at once; the timer only hands over, since a pass reads files and the
  // database, which may wait.
  void schedule(std::chrono::seconds delay) {
    auto next = [self = shared_from_this()] { self->app_.runtime().spawn_blocking([self] { self->step(); }); };
    if (delay <= std::chrono::seconds::zero()) return next();
    seams_.clock->after(delay, std::move(next));
  }

 private:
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
    schedule(kDay);
  }

  void pass(brisel_core::database::Pool& pool) {
    const Roots roots = seams_.roots(app_);
    const auto report = brisel_core::settings::retention::sweep(pool, roots, seams_.clock->wall_now());
    if (!report) {
      brisel_core::log::error(kTarget, "retention: sweep failed: {}", report.error().display());
    } else if (report->recordings_deleted > 0 || report->sessions_deleted > 0) {
      brisel_core::log::info(kTarget, "retention: {}", report->debug_text());
    }
  }

  shell::AppHandle& app_;
  DailySweepSeams seams_;
};

}  // namespace

void start_daily_sweep(shell::AppHandle& app) { start_daily_sweep(app, {}); }

void start_daily_sweep(shell::AppHandle& app, DailySweepSeams seams) {
  if (!seams.clock) seams.clock = brisel_core::sync::system_clock();
  if (!seams.roots) seams.roots = recordings_roots;
  if (!seams.clear_staged_exports) seams.clear_staged_exports = export_::clear_old_staged_exports;
  std::make_shared<DailySweep>(app, std::move(seams))->schedule(std::chrono::seconds::zero());
}

}  // namespace app_lib::retention
