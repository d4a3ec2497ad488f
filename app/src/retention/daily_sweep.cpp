// The daily sweep: one chain of timer steps, none of which holds a thread while it waits.

#include <exception>
#include <optional>
#include <string_view>

#include "export/export.h"
#include "log/log.h"
#include "retention/retention.h"
#include "settings/kv.h"
#include "settings/retention_sweep.h"
#include "database/state.h"

namespace app_lib::retention {
namespace {

constexpr std::chrono::seconds kDatabaseCheck{60};
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kStagedExportAge{3'600};
// The stored wall time of the last pass, and how far past it (and the time since) the clock may run.
constexpr std::string_view kLastPassKey = "retention_last_pass";
constexpr std::chrono::hours kClockSlack{24};

class DailySweep : public std::enable_shared_from_this<DailySweep> {
 public:
  DailySweep(shell::AppHandle& app, DailySweepSeams seams) : app_(app), link_(app.link()), seams_(std::move(seams)) {}

  // The first look runs at once; the timer only hands over, since a pass reads files and the
  // database, which may wait.
  void schedule(std::chrono::seconds delay) {
    // Through the application's link: a step that falls due once the application has ended is let
    // go, and `app_` is used only within one.
    auto next = [self = shared_from_this()] { self->link_.spawn_blocking([self](shell::AppHandle&) { self->step(); }); };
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
    const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(seams_.clock->wall_now());
    const auto steady = seams_.clock->now();
    const bool trusted = clock_is_trusted(pool, wall, steady);
    // Stored whatever the pass does: ordinary ageing counts from here at the next pass.
    if (auto stored = brisel_core::settings::kv::set_setting(pool, kLastPassKey, brisel_core::database::to_db_text(wall)); !stored) {
      brisel_core::log::warn(kTarget, "retention: could not store the time of this pass: {}", stored.error().display());
    }
    last_ = Mark{wall, steady};
    if (!trusted) return;
    const Roots roots = seams_.roots(app_);
    const auto data = app_.app_data_dir();
    const auto report = brisel_core::settings::retention::sweep(pool, roots, wall, data ? *data : std::filesystem::path());
    if (!report) {
      brisel_core::log::error(kTarget, "retention: sweep failed: {}", report.error().display());
    } else if (report->recordings_deleted > 0 || report->sessions_deleted > 0) {
      brisel_core::log::info(kTarget, "retention: {}", report->debug_text());
    }
  }

  // Whether the calendar clock can be believed for deleting: it may not run more than a day
  // ahead of the stored time of the last pass plus the monotonic time since (within a run), nor
  // start a run more than a day past it. A clock set wrong would otherwise age every meeting at
  // once, and nothing deleted comes back.
  bool clock_is_trusted(brisel_core::database::Pool& pool, brisel_core::database::DateTimeUtc wall, brisel_core::sync::SteadyTime steady) {
    brisel_core::database::DateTimeUtc expected;
    if (last_) {
      expected = last_->wall + std::chrono::duration_cast<std::chrono::nanoseconds>(steady - last_->steady);
    } else {
      const auto text = brisel_core::settings::kv::get_setting(pool, kLastPassKey);
      const auto stored = text ? brisel_core::database::parse_rfc3339(*text) : std::nullopt;
      // No pass stored yet: nothing to measure the clock against.
      if (!stored) return true;
      expected = *stored;
    }
    if (wall <= expected + kClockSlack) return true;
    brisel_core::log::warn(kTarget, "retention: the clock is {} s ahead of the time since the last pass ({}); this pass deletes nothing",
                           std::chrono::duration_cast<std::chrono::seconds>(wall - expected).count(), brisel_core::database::to_db_text(expected));
    return false;
  }

  struct Mark {
    brisel_core::database::DateTimeUtc wall;
    brisel_core::sync::SteadyTime steady;
  };

  shell::AppHandle& app_;
  const shell::AppLink link_;
  DailySweepSeams seams_;
  // The last pass of this run, on both clocks.
  std::optional<Mark> last_;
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
