// Emptying the write-ahead log into the database file, for work that must not leave deleted bytes
// readable in the log (forgetting voices, an erasure, delete-everything).
#pragma once

#include <chrono>

#include "database/connection.h"
#include "sync/clock.h"

namespace brisel_core::database {

// How long a truncating checkpoint is tried again while another connection's read keeps it from
// completing, and how far apart the tries are.
inline constexpr std::chrono::seconds kCheckpointLimit{10};
inline constexpr std::chrono::milliseconds kCheckpointRetry{100};

// "PRAGMA wal_checkpoint(TRUNCATE)" on `c`, tried again every kCheckpointRetry of `clock` until it
// completes (the log was copied whole and emptied) or `limit` has passed. True when it completed.
bool checkpoint_truncate(Connection& c, sync::Clock& clock, sync::Duration limit = kCheckpointLimit);

}  // namespace brisel_core::database
