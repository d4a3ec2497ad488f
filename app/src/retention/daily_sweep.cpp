// The daily sweep: one chain of timer steps, none of which holds a thread while it waits.

#include <algorithm>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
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
// The wait between passes is measured on the clock that counts suspend, looked at this often on
// the ordinary timers (which stop while the computer sleeps).
constexpr std::chrono::hours kWaitLook{1};
// The stored wall time of the last pass, and beside it "<boot id> <ns since boot> <wall time>": the
// boot the pass ran on and its time since boot, which count only while the wall time they name is
// the stored one.
constexpr std::string_view kLastPassKey = "retention_last_pass";
constexpr std::string_view kLastPassBootKey = "retention_last_pass_boot";
// How far past the time accounted for the clock may run before the pass stops believing it.
constexpr std::chrono::hours kClockSlack{24};

namespace db = brisel_core::database;
namespace kv = brisel_core::settings::kv;
using brisel_core::sync::Duration;

// A reading of the clocks: the calendar time, and, when known, the boot and the time since it
// (which counts suspend).
struct Mark {
  db::DateTimeUtc wall;
  std::string boot_id;
  std::optional<Duration> since_boot;
};

// The time the reading `now` can vouch for, measured from `reference`: its wall time plus the
// time since boot that passed since it, on the same boot; its wall time alone otherwise.
db::DateTimeUtc accounted_for(const Mark& reference, const Mark& now) {
  if (reference.since_boot && now.since_boot && !reference.boot_id.empty() && reference.boot_id == now.boot_id &&
      *now.since_boot >= *reference.since_boot) {
    return reference.wall + std::chrono::duration_cast<std::chrono::nanoseconds>(*now.since_boot - *reference.since_boot);
  }
  return reference.wall;
}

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
    const Mark now{std::chrono::time_point_cast<std::chrono::nanoseconds>(seams_.clock->wall_now()), seams_.clock->boot_id(),
                   seams_.clock->since_boot()};
    const auto age_at = ages_as_of(pool, now);
    // Stored whatever the pass does: the next pass measures the clock from here.
    store(pool, now);
    last_ = now;
    const Roots roots = seams_.roots(app_);
    const auto data = app_.app_data_dir();
    const auto report = brisel_core::settings::retention::sweep(pool, roots, now.wall, data ? *data : std::filesystem::path(), age_at);
    if (!report) {
      brisel_core::log::error(kTarget, "retention: sweep failed: {}", report.error().display());
    } else if (report->recordings_deleted > 0 || report->sessions_deleted > 0) {
      brisel_core::log::info(kTarget, "retention: {}", report->debug_text());
    }
  }

  // The time the pass ages meetings as of; none for the clock's own time. A calendar clock set
  // wrong would otherwise age every meeting at once, and nothing deleted comes back. It is
  // measured against a reference the sweep can vouch for: the last pass (of this run, or stored
  // by an earlier one), or, with none stored, the newest time saved in the meetings. Up to a day
  // past the time that accounts for is believed; beyond it, the pass ages meetings as of that
  // time plus a day, so what was due by then goes and nothing that only the unexplained advance
  // makes due. This pass's reading becomes the next reference, so a computer that was truly off
  // for days deletes the rest one pass later.
  std::optional<db::DateTimeUtc> ages_as_of(db::Pool& pool, const Mark& now) {
    std::optional<Mark> reference = last_;
    std::string_view from = "the last pass";
    if (!reference) reference = stored(pool);
    if (!reference) {
      auto newest = brisel_core::settings::retention::newest_meeting_time(pool, now.wall);
      if (!newest) {
        brisel_core::log::warn(kTarget, "retention: could not read the meetings' times: {}", newest.error().display());
      } else if (*newest) {
        reference = Mark{**newest, {}, std::nullopt};
        from = "the newest time saved in the meetings";
      }
    }
    // Nothing stored at all: no meeting can be due by a wrong clock either.
    if (!reference) return std::nullopt;
    const auto limit = accounted_for(*reference, now) + kClockSlack;
    if (now.wall <= limit) return std::nullopt;
    brisel_core::log::warn(kTarget, "retention: the clock is {} s ahead of the time accounted for since {} ({}); this pass ages meetings as of {}",
                           std::chrono::duration_cast<std::chrono::seconds>(now.wall - limit + kClockSlack).count(), from, db::to_db_text(reference->wall),
                           db::to_db_text(limit));
    return limit;
  }

  // The stored last pass, with its boot when the mark beside it names the same wall time.
  static std::optional<Mark> stored(db::Pool& pool) {
    const auto text = kv::get_setting(pool, kLastPassKey);
    const auto wall = text ? db::parse_rfc3339(*text) : std::nullopt;
    if (!wall) return std::nullopt;
    Mark mark{*wall, {}, std::nullopt};
    if (const auto boot = kv::get_setting(pool, kLastPassBootKey)) {
      std::istringstream in(*boot);
      std::string id, wall_text;
      long long nanoseconds = -1;
      if (in >> id >> nanoseconds >> wall_text && nanoseconds >= 0 && wall_text == *text) {
        mark.boot_id = id;
        mark.since_boot = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(nanoseconds));
      }
    }
    return mark;
  }

  static void store(db::Pool& pool, const Mark& now) {
    const std::string wall = db::to_db_text(now.wall);
    // The boot first: should the wall time then not be stored, the mark names another time and
    // is passed over.
    if (!now.boot_id.empty() && now.since_boot) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*now.since_boot).count();
      if (auto stored = kv::set_setting(pool, kLastPassBootKey, now.boot_id + " " + std::to_string(ns) + " " + wall); !stored) {
        brisel_core::log::warn(kTarget, "retention: could not store the boot of this pass: {}", stored.error().display());
      }
    }
    if (auto stored = kv::set_setting(pool, kLastPassKey, wall); !stored) {
      brisel_core::log::warn(kTarget, "retention: could not store the time of this pass: {}", stored.error().display());
    }
  }

  shell::AppHandle& app_;
  const shell::AppLink link_;
  DailySweepSeams seams_;
  // The last pass of this run.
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
