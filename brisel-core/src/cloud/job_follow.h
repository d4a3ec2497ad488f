// Following a cloud job that is already at the service: one look at it and everything that follows
// from the answer (`settle_job`), and the loop that keeps looking every 3 s until the job is settled,
// given up or cancelled (`attach_loop`).
//
// Everything here blocks (on the service, the database and the clock's waits): run it on a worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/jobs.h"
#include "cloud/processing.h"
#include "cloud/queue.h"
#include "database/date_time.h"
#include "database/pool.h"

namespace brisel_core::cloud::jobs {

// The fixed texts of jobs that can no longer succeed.
inline constexpr std::string_view kGoneText =
    "Brisel Cloud no longer has this recording's result (it keeps results for one day). The recording is saved on this device. Trying again "
    "sends the whole recording again.";
inline constexpr std::string_view kNoFolderText = "This session has no saved folder to store the transcript in.";

struct SettleAnswer {
  enum class Kind {
    Running,   // the service still works on it; row and job kept
    Finished,  // written back and released
    Ended,     // over without a complete write-back; the row is gone
    Error,     // the service could not be asked; nothing changed
  };
  Kind kind = Kind::Running;
  JobState state = JobState::Queued;  // Running only
  double transcribed_until = 0;       // Running only
  std::optional<processing::CloudError> error = std::nullopt;  // Error only
};

// Looks at the job once. A finished job is written into the meeting (`finish`) and released; a
// failed, cancelled or vanished one fails the meeting and loses its row (a failed or cancelled job
// stays at the service). `started` is the outcome attempt a failure may fail. A `cancel` cancelled
// before the write-back stores its lines (the claim's token) stores nothing.
SettleAnswer settle_job(const processing::CloudProcessor& processor, const JobEnv& env, const std::shared_ptr<database::Pool>& pool,
                        std::string_view meeting_id, std::string_view job_id, const std::optional<database::DateTimeUtc>& started,
                        const sync::CancelToken* cancel = nullptr);

// Follows the job until it is settled, holding the meeting's claim until it returns. Every 3 s it
// settles the job once and tells the pages 40 %; an unbroken run of unreachable answers is
// forgiven for 900 s, any other error fails the meeting at once (the row stays for a resume).
// Without a connection it stops quietly and keeps the row. The cancel flag is looked at before
// each look, and a cancel removes the job and its row and fails the meeting.
void attach_loop(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id, std::string_view job_id,
                 FlightGuard claim, const std::optional<database::DateTimeUtc>& started);

// Runs `attach_loop` on a worker of the environment's host; the claim goes with it.
void spawn_attach_loop(const JobEnv& env, std::shared_ptr<database::Pool> pool, std::string meeting_id, std::string job_id, FlightGuard claim,
                       std::optional<database::DateTimeUtc> started);

}  // namespace brisel_core::cloud::jobs
