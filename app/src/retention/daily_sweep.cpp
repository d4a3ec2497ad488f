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

class RuntimeClock final : public SweepClock {
 public:
  explicit RuntimeClock(shell::Runtime& runtime) : runtime_(runtime) {}
  brisel_core::database::DateTimeUtc now() override { return brisel_core::database::now_utc(); }
  void after(std::chrono::seconds delay, shell::Task next) override {
    if (delay <= std::chrono::seconds::zero()) return runtime_.spawn_blocking(std::move(next));
    // The timer only hands over: the pass reads files and the database, which may wait.
    runtime_.after(delay, [&runtime = runtime_, next = std::move(next)]() mutable { runtime.spawn_blocking(std::move(next)); });
  }

 private:
  shell::Runtime& runtime_;
};

class DailySweep : public std::enable_shared_from_this<DailySweep> {
 public:
  DailySweep(shell::AppHandle& app, DailySweepSeams seams) : app_(app), seams_(std::move(seams)) {}

  void schedule(std::chrono::seconds delay) {
    seams_.clock->after(delay, [self = shared_from_this()] { self->step(); });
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
    const auto report = brisel_core::settings::retention::sweep(pool, roots, seams_.clock->now());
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
  if (!seams.clock) seams.clock = std::make_shared<RuntimeClock>(app.runtime());
  if (!seams.roots) seams.roots = recordings_roots;
  if (!seams.clear_staged_exports) seams.clear_staged_exports = export_::clear_old_staged_exports;
  std::make_shared<DailySweep>(app, std::move(seams))->schedule(std::chrono::seconds::zero());
}

}  // namespace app_lib::retention
