// The table `cloud_jobs`: one row for each meeting whose recording was sent, or is being sent, to
// Brisel Cloud and whose result is not stored yet. The job id is written as soon as the service
// returns it, so a job whose program was closed meanwhile is picked up again at the next start.
//
// A failing read gives "no row" and a failing delete is ignored: the table never stops a job.
// Everything here blocks on the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/date_time.h"
#include "database/db_error.h"
#include "database/pool.h"

namespace brisel_core::cloud::jobs::pending {

struct Pending {
  std::string meeting_id;
  std::optional<std::string> job_id;      // none while the audio is still going up
  std::optional<std::string> audio_path;  // none in a row made by `set_job_id`
  std::string created_at;                 // as stored
  // The start of the outcome attempt the job began; none in rows of older versions and in rows
  // made by `set_job_id`.
  std::optional<database::DateTimeUtc> started_at;
};

// The row of the meeting, or none (also on a read error).
std::optional<Pending> get(database::Pool& pool, std::string_view meeting_id);
// All rows, oldest first; empty on a read error.
std::vector<Pending> list(database::Pool& pool);
// The job ids of `list` that are set, in the same order.
std::vector<std::string> job_ids(database::Pool& pool);
// Whether the row exists and has a job id.
bool has_sent_job(database::Pool& pool, std::string_view meeting_id);
// Removes the row; errors are ignored.
void clear(database::Pool& pool, std::string_view meeting_id);
// Writes a fresh row (no job id) for an upload of `audio_path`, replacing any earlier row.
database::DbResult<void> begin(database::Pool& pool, std::string_view meeting_id, std::string_view audio_path,
                               const std::optional<database::DateTimeUtc>& started_at);
// Records the outcome attempt that now follows the row's job (a new start or a resume reset it);
// errors are ignored.
void set_started_at(database::Pool& pool, std::string_view meeting_id, const database::DateTimeUtc& started_at);
// Stores the job id; when the row has vanished meanwhile, writes a new one without audio path.
database::DbResult<void> set_job_id(database::Pool& pool, std::string_view meeting_id, std::string_view job_id);

}  // namespace brisel_core::cloud::jobs::pending
