// The one time every retention pass ages meetings by: the daily pass, the pass a change of the
// settings runs, and the preview all take it from here, so none of them deletes by a clock that
// another has found wrong.
#pragma once

#include <memory>
#include <optional>

#include "database/date_time.h"
#include "database/pool.h"
#include "shell/app_handle.h"
#include "sync/clock.h"

namespace app_lib::retention {

struct PassTime {
  brisel_core::database::DateTimeUtc now;                    // the calendar clock's reading
  std::optional<brisel_core::database::DateTimeUtc> age_at;  // set, and earlier, when the clock is not believed
};

// Whether the reading is a pass's (it deletes by it: stored as the next pass's reference, and a
// clock found wrong is logged) or only a look (the preview).
enum class Reading { Pass, Look };

// The calendar clock is measured against a reference the program can vouch for: the last pass
// (stored with the boot it ran on and its time since boot, which counts suspend), or with none
// stored the newest time saved in the meetings. On the boot of the reference the time accounted
// for is the reference plus the boot clock's time since; otherwise it is the reference alone. Up
// to a day past that is believed; beyond it meetings age as of that time (of another boot, or of
// one not known, that time plus a day), so nothing goes that only the unexplained advance makes
// due.
//
// A pass stores as the next reference the time it accounted for, never a calendar time found
// ahead of it, so a clock found wrong stays refused at every later pass and start of that boot;
// only a new boot (the days the computer was off) lets the clock found be believed, one pass
// later. A clock set back is believed for ages (it makes nothing due) but not stored, so putting
// it right is believed at once.
PassTime vouched_time(brisel_core::database::Pool& pool, const brisel_core::sync::Clock& clock, Reading reading);

// The clock the retention commands read: the one the application holds (a test's), else the
// system's.
std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app);

}  // namespace app_lib::retention
