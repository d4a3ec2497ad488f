/*
 * Keeps a first-in, first-out line of meeting ids in a database table. Each operation borrows its
 * own connection from the pool and hands a database error back to the caller instead of logging
 * it. Reading the line and taking from it share one ordering, so the meeting listed first is the
 * one taken next.
 */
#include "audio/diarization/queue.h"

#include "database/date_time.h"

namespace app_lib::audio::diarization::queue {

namespace db = brisel_core::database;

namespace {

// Oldest first; the row order breaks a tie between two meetings queued in the same instant.
constexpr std::string_view kInOrder = "SELECT meeting_id FROM diarization_queue ORDER BY queued_at, rowid";

db::DbResult<std::string> meeting_id_of(const db::Row& row) { return row.text("meeting_id"); }

}  // namespace

db::DbResult<void> add(db::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // OR IGNORE leaves an existing row untouched, so its first queued_at and its place survive a
  // second add.
  auto added = (*conn)->execute("INSERT OR IGNORE INTO diarization_queue (meeting_id, queued_at) VALUES (?, ?)",
                                {meeting_id, db::to_db_text(db::now_utc())});
  if (!added) return std::unexpected(added.error());
  return {};
}

db::DbResult<std::optional<std::string>> take_first(db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::string> first;
  // The read and the delete share one transaction: an id is handed out only when its row has gone
  // too.
  auto taken = (*conn)->transaction([&](db::Connection& c) -> db::DbResult<void> {
    auto found = c.fetch_optional<std::string>(std::string(kInOrder) + " LIMIT 1", {}, meeting_id_of);
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    if (auto gone = c.execute("DELETE FROM diarization_queue WHERE meeting_id = ?", {**found}); !gone) return std::unexpected(gone.error());
    // Moved only after the delete, which still binds the id from `found`.
    first = std::move(*found);
    return {};
  });
  if (!taken) return std::unexpected(taken.error());
  return first;
}

db::DbResult<std::vector<std::string>> list(db::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<std::string>(kInOrder, {}, meeting_id_of);
}

db::DbResult<void> remove(db::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto gone = (*conn)->execute("DELETE FROM diarization_queue WHERE meeting_id = ?", {meeting_id});
  if (!gone) return std::unexpected(gone.error());
  return {};
}

}  // namespace app_lib::audio::diarization::queue
