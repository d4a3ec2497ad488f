// The user's control over stored voice data: forgetting every voice print and voice sample at
// once. Speakers keep their names and their lines; only what could recognise a voice goes.
#pragma once

#include <cstdint>

#include "database/pool.h"
#include "database/wal_checkpoint.h"
#include "sync/clock.h"

namespace brisel_core::settings::voices {

// What forgetting did: the speakers that had a voice print or a stored sample when it began.
struct ForgetReport {
  std::uint64_t voice_prints_deleted = 0;
  // False when another connection's read kept the log from being emptied for the whole wait: the
  // forgotten prints may then still be readable in the database's files until a later checkpoint.
  bool files_cleared = true;
};

// Counts the speakers with voice data, then in one transaction deletes every stored sample and
// clears every speaker's voice print and its model name: both changes land, or neither. The
// deleted bytes are overwritten in the database file and the write-ahead log is emptied, tried
// again on `clock` for up to `limit` while another connection's read holds it back.
database::DbResult<ForgetReport> forget_all_voice_prints(database::Pool& pool, sync::Clock& clock = *sync::system_clock(),
                                                         sync::Duration limit = database::kCheckpointLimit);

}  // namespace brisel_core::settings::voices
