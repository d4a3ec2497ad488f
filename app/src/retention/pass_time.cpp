#include "retention/pass_time.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "log/log.h"
#include "retention/retention.h"
#include "settings/kv.h"
#include "settings/retention_sweep.h"

namespace app_lib::retention {
namespace {

namespace db = brisel_core::database;
namespace kv = brisel_core::settings::kv;
using brisel_core::sync::Duration;

// The stored time of the last pass, and beside it "<boot id> <ns since boot> <wall time>": the
// boot the pass ran on and its time since boot, which count only while the wall time they name is
// the stored one.
constexpr std::string_view kLastPassKey = "retention_last_pass";
constexpr std::string_view kLastPassBootKey = "retention_last_pass_boot";
// How far past the time accounted for the clock may run before it is not believed.
constexpr std::chrono::hours kClockSlack{24};

// A reading of the clocks: a calendar time, and, when known, the boot and the time since it.
struct Mark {
  db::DateTimeUtc wall;
  std::string boot_id;
  std::optional<Duration> since_boot;
};

bool on_the_same_boot(const Mark& reference, const Mark& now) {
  return reference.since_boot && now.since_boot && !reference.boot_id.empty() && reference.boot_id == now.boot_id &&
         *now.since_boot >= *reference.since_boot;
}

// The reference is known to come from another boot than `now` (not merely of an unknown one).
bool on_another_boot(const Mark& reference, const Mark& now) {
  return reference.since_boot && !reference.boot_id.empty() && !now.boot_id.empty() && reference.boot_id != now.boot_id;
}

// The stored last pass, with its boot when the mark beside it names the same wall time.
std::optional<Mark> stored(db::Pool& pool) {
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

void store(db::Pool& pool, const Mark& next) {
  const std::string wall = db::to_db_text(next.wall);
  // The boot first: should the wall time then not be stored, the mark names another time and
  // is passed over.
  if (!next.boot_id.empty() && next.since_boot) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next.since_boot).count();
    if (auto written = kv::set_setting(pool, kLastPassBootKey, next.boot_id + " " + std::to_string(ns) + " " + wall); !written) {
      brisel_core::log::warn(kTarget, "retention: could not store the boot of this pass: {}", written.error().display());
    }
  }
  if (auto written = kv::set_setting(pool, kLastPassKey, wall); !written) {
    brisel_core::log::warn(kTarget, "retention: could not store the time of this pass: {}", written.error().display());
  }
}

}  // namespace

PassTime vouched_time(db::Pool& pool, const brisel_core::sync::Clock& clock, Reading reading) {
  // Two passes at once (the daily one and a change of the settings) read and store one by one.
  static std::mutex passes;
  std::lock_guard lock(passes);
  const Mark now{std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()), clock.boot_id(), clock.since_boot()};
  std::optional<Mark> reference = stored(pool);
  std::string_view from = "the last pass";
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
  if (!reference) {
    if (reading == Reading::Pass) store(pool, now);
    return {now.wall, std::nullopt};
  }
  const bool same_boot = on_the_same_boot(*reference, now);
  const db::DateTimeUtc accounted =
      same_boot ? reference->wall + std::chrono::duration_cast<std::chrono::nanoseconds>(*now.since_boot - *reference->since_boot) : reference->wall;
  const db::DateTimeUtc limit = accounted + kClockSlack;
  const bool ahead = now.wall > limit;
  // A clock not believed deletes nothing by its advance: on the reference's boot the time
  // accounted for is exact, and meetings age as of it; of another boot the days it was off are
  // not known, and a day past the reference is granted, as the next pass is a day later.
  const db::DateTimeUtc age_at = same_boot ? accounted : limit;
  if (reading == Reading::Pass) {
    if (ahead) {
      brisel_core::log::warn(kTarget, "retention: the clock is {} s ahead of the time accounted for since {} ({}); this pass ages meetings as of {}",
                             std::chrono::duration_cast<std::chrono::seconds>(now.wall - accounted).count(), from, db::to_db_text(reference->wall),
                             db::to_db_text(age_at));
    }
    // On the reference's boot the boot clock says how much time passed, whatever the calendar
    // clock says. Of a reference whose boot is not known, a clock found ahead is not believed
    // either. Only after a restart of the computer is a clock ahead taken as the days it was off.
    Mark next = now;
    next.wall = same_boot || (ahead && !on_another_boot(*reference, now)) ? accounted : std::max(now.wall, accounted);
    store(pool, next);
  }
  return {now.wall, ahead ? std::optional(age_at) : std::nullopt};
}

std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app) {
  auto clock = app.state().get<brisel_core::sync::Clock>();
  return clock ? clock : brisel_core::sync::system_clock();
}

}  // namespace app_lib::retention
