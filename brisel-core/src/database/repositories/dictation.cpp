/*
 * Keeps the dictation history in the database, with nothing held between calls. Each call borrows
 * a connection from the pool, runs one statement on it and hands a failed acquire or statement
 * back as its error.
 */
#include "database/repositories/dictation.h"

namespace brisel_core::database::repositories::dictation {

DbResult<void> DictationsRepository::insert(Pool& pool, const models::DictationEntry& entry) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // An entry without a duration is stored as NULL, which keeps it apart from a measured 0: 1500 ms
  // binds 1500, no duration binds Null.
  auto done = (*conn)->execute("INSERT INTO dictations (id, text, created_at, duration_ms) VALUES (?, ?, ?, ?)",
                               {entry.id, entry.text, entry.created_at,
                                entry.duration_ms ? Value(static_cast<long long>(*entry.duration_ms)) : Value(Null{})});
  if (!done) return std::unexpected(done.error());
  return {};
}

DbResult<std::vector<models::DictationEntry>> DictationsRepository::list(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::DictationEntry>("SELECT id, text, created_at, duration_ms FROM dictations ORDER BY created_at DESC", {},
                                                    models::DictationEntry::from_row);
}

DbResult<bool> DictationsRepository::delete_by_id(Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto removed = (*conn)->execute("DELETE FROM dictations WHERE id = ?", {id});
  if (!removed) return std::unexpected(removed.error());
  // The count of deleted rows decides the answer: an unknown id deletes 0 rows and gives false,
  // not an error.
  return *removed > 0;
}

}  // namespace brisel_core::database::repositories::dictation
