// The service's job ids whose deletion at the service is still owed: kept when a meeting with a
// cloud job is deleted (before its rows go, since its cloud_jobs row goes with them) and when a
// request to delete a job failed; sent again at later starts, a bounded number of times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::database::repositories::cloud_job_deletions {

// How many times a kept job id is asked for before it is given up.
inline constexpr std::int64_t kMaxAttempts = 5;

struct Kept {
  std::string job_id;
  std::int64_t attempts = 0;
};

// Keeps the job id of the meeting's cloud job, when it has one, on the caller's connection (inside
// the deletion's transaction).
DbResult<void> keep_meeting_job(Connection& c, std::string_view meeting_id);
// Keeps one job id (an id already kept stays as it is).
DbResult<void> keep(Pool& pool, std::string_view job_id);
// Every kept job id, oldest first.
DbResult<std::vector<Kept>> list(Pool& pool);
// The service no longer has the job: forgotten.
DbResult<void> forget(Pool& pool, std::string_view job_id);
// One more failed request; forgotten once it reached kMaxAttempts. True when it was forgotten.
DbResult<bool> count_failure(Pool& pool, std::string_view job_id);

}  // namespace brisel_core::database::repositories::cloud_job_deletions
