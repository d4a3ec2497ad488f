/*
 * Reads and writes the rows that let a cloud job survive a restart. A row starts in begin without
 * a job id, gets the id from set_job_id once the service has given one, may have its attempt
 * changed by set_started_at, and goes away in clear. Reads share one column list and one row
 * reader. begin and set_job_id hand database errors to the caller, while the other functions
 * swallow them, some with a log line. Calls take their own connection from the pool, so a sequence
 * of them is not one transaction.
 */
#include "cloud/pending.h"

#include "log/log.h"

namespace brisel_core::cloud::jobs::pending {
namespace {

constexpr std::string_view kTarget = "brisel_core::cloud::jobs";

// get and list append their own clause to this text, and read_row looks the columns up by name, so
// a column removed or renamed here must change there too.
constexpr std::string_view kColumns = "SELECT meeting_id, job_id, audio_path, created_at, started_at FROM cloud_jobs";

database::DbResult<Pending> read_row(const database::Row& row) {
  Pending out;
  auto meeting = row.text("meeting_id");
  if (!meeting) return std::unexpected(meeting.error());
  out.meeting_id = std::move(*meeting);
  auto job = row.optional_text("job_id");
  if (!job) return std::unexpected(job.error());
  out.job_id = std::move(*job);
  auto audio = row.optional_text("audio_path");
  if (!audio) return std::unexpected(audio.error());
  out.audio_path = std::move(*audio);
  auto created = row.text("created_at");
  if (!created) return std::unexpected(created.error());
  out.created_at = std::move(*created);
  // A damaged start time only loses the guard it gives; the row itself stays usable.
  auto started = row.optional_text("started_at");
  // The first test is for a failed read, the second for a null column; either way the row is
  // returned without a start time.
  if (started && *started) out.started_at = database::parse_db_time(**started);
  return out;
}

}  // namespace

std::optional<Pending> get(database::Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto found = (*connection)->fetch_optional<Pending>(std::string(kColumns) + " WHERE meeting_id = ?", {meeting_id}, read_row);
  if (!found) {
    log::warn(kTarget, "Could not read the cloud job of {}: {}", meeting_id, found.error().display());
    return std::nullopt;
  }
  return std::move(*found);
}

std::vector<Pending> list(database::Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return {};
  auto rows = (*connection)->fetch_all<Pending>(std::string(kColumns) + " ORDER BY created_at", {}, read_row);
  if (!rows) {
    log::warn(kTarget, "Could not list the cloud jobs: {}", rows.error().display());
    return {};
  }
  return std::move(*rows);
}

std::vector<std::string> job_ids(database::Pool& pool) {
  std::vector<std::string> out;
  for (auto& row : list(pool)) {
    // A row without an id is still uploading and has nothing to ask the service about: rows with
    // "a", none and "b" give "a", "b".
    if (row.job_id) out.push_back(std::move(*row.job_id));
  }
  return out;
}

bool has_sent_job(database::Pool& pool, std::string_view meeting_id) {
  auto row = get(pool, meeting_id);
  return row && row->job_id;
}

void clear(database::Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute("DELETE FROM cloud_jobs WHERE meeting_id = ?", {meeting_id});
}

database::DbResult<void> begin(database::Pool& pool, std::string_view meeting_id, std::string_view audio_path,
                               const std::optional<database::DateTimeUtc>& started_at) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  const std::string now = database::to_db_text(database::now_utc());
  // Replacing drops the whole earlier row, its job id included, so has_sent_job turns false again
  // until the new upload gets its id. The creation time is new as well, which changes the row's
  // place in list.
  auto written = (*connection)->execute(
      "INSERT OR REPLACE INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at, started_at) VALUES (?, NULL, ?, ?, ?, ?)",
      {meeting_id, audio_path, now, now, started_at});
  if (!written) return std::unexpected(written.error());
  return {};
}

void set_started_at(database::Pool& pool, std::string_view meeting_id, const database::DateTimeUtc& started_at) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute("UPDATE cloud_jobs SET started_at = ? WHERE meeting_id = ?", {started_at, meeting_id});
}

database::DbResult<void> set_job_id(database::Pool& pool, std::string_view meeting_id, std::string_view job_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  const std::string now = database::to_db_text(database::now_utc());
  // Updating first keeps the audio path, creation time and start time that begin wrote; the insert
  // below runs only when no row was changed. A row made there has no start time, so a later
  // failure of that job touches no outcome attempt.
  auto updated = (*connection)->execute("UPDATE cloud_jobs SET job_id = ?, updated_at = ? WHERE meeting_id = ?", {job_id, now, meeting_id});
  if (!updated) return std::unexpected(updated.error());
  if (*updated > 0) return {};
  auto inserted = (*connection)->execute(
      "INSERT INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at) VALUES (?, ?, NULL, ?, ?)", {meeting_id, job_id, now, now});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace brisel_core::cloud::jobs::pending
