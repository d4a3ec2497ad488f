#include "database/wal_checkpoint.h"

#include <string>

#include "database/integrity_check.h"

namespace brisel_core::database {

bool checkpoint_truncate(Connection& c, sync::Clock& clock, sync::Duration limit) {
  // The background check's read would hold the log back for as long as it reads the file.
  integrity_check::Hold hold;
  // The tries wait on `clock`, not in SQLite's busy handler: each one answers at once.
  auto timeout = c.fetch_one<std::int64_t>("PRAGMA busy_timeout", {}, [](const Row& row) { return row.integer("timeout"); });
  (void)c.execute_script("PRAGMA busy_timeout = 0");
  const auto deadline = clock.now() + limit;
  bool done = false;
  for (;;) {
    // busy is 1 while a reader's snapshot still needs the log; an error counts the same.
    auto busy = c.fetch_one<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)", {}, [](const Row& row) { return row.integer("busy"); });
    if (busy && *busy == 0) {
      done = true;
      break;
    }
    if (clock.now() >= deadline) break;
    clock.sleep_for(kCheckpointRetry);
  }
  (void)c.execute_script("PRAGMA busy_timeout = " + std::to_string(timeout ? *timeout : 5000));
  return done;
}

}  // namespace brisel_core::database
