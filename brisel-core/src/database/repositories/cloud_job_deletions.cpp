/*
 * Keeps a table of job ids with a count of failed deletion requests. An id enters through
 * keep_meeting_job or keep, is read back with list, and leaves through forget, or through
 * count_failure once its attempts are used up. No request is sent from here: the caller sends it
 * and reports the outcome.
 */
#include "database/repositories/cloud_job_deletions.h"

#include "database/date_time.h"

namespace brisel_core::database::repositories::cloud_job_deletions {

DbResult<void> keep_meeting_job(Connection& c, std::string_view meeting_id) {
  // Copies the id within SQL, so a meeting without a job, or with an empty job id, inserts no row
  // and succeeds. It must run before the cloud_jobs row is deleted, and on the caller's
  // connection, so that a rollback of the deletion also takes back the kept id.
  auto kept = c.execute(
      "INSERT OR IGNORE INTO cloud_job_deletions (job_id, attempts, created_at) "
      "SELECT job_id, 0, ? FROM cloud_jobs WHERE meeting_id = ? AND job_id IS NOT NULL AND job_id != ''",
      {to_db_text(now_utc()), meeting_id});
  if (!kept) return std::unexpected(kept.error());
  return {};
}

DbResult<void> keep(Pool& pool, std::string_view job_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // An id already kept holds on to its attempts and its date, so keeping it again does not start
  // the count afresh.
  auto kept = (*conn)->execute("INSERT OR IGNORE INTO cloud_job_deletions (job_id, attempts, created_at) VALUES (?, 0, ?)",
                               {job_id, to_db_text(now_utc())});
  if (!kept) return std::unexpected(kept.error());
  return {};
}

DbResult<std::vector<Kept>> list(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // rowid settles the order of ids kept at the same time.
  return (*conn)->fetch_all<Kept>("SELECT job_id, attempts FROM cloud_job_deletions ORDER BY created_at, rowid", {},
                                  [](const Row& r) -> DbResult<Kept> {
                                    auto id = r.text("job_id");
                                    if (!id) return std::unexpected(id.error());
                                    auto attempts = r.integer("attempts");
                                    if (!attempts) return std::unexpected(attempts.error());
                                    return Kept{std::move(*id), *attempts};
                                  });
}

DbResult<void> forget(Pool& pool, std::string_view job_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->execute("DELETE FROM cloud_job_deletions WHERE job_id = ?", {job_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

DbResult<bool> count_failure(Pool& pool, std::string_view job_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto counted = (*conn)->execute("UPDATE cloud_job_deletions SET attempts = attempts + 1 WHERE job_id = ?", {job_id});
  if (!counted) return std::unexpected(counted.error());
  // With a limit of 5, a count going from 3 to 4 keeps the row and returns false; from 4 to 5
  // deletes it and returns true. The test is >= so that a row left at the limit by a failed DELETE
  // still goes next time. An unknown id matches neither statement and gives false.
  auto dropped = (*conn)->execute("DELETE FROM cloud_job_deletions WHERE job_id = ? AND attempts >= ?", {job_id, kMaxAttempts});
  if (!dropped) return std::unexpected(dropped.error());
  return *dropped > 0;
}

}  // namespace brisel_core::database::repositories::cloud_job_deletions
