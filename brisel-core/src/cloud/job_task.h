// The task that runs a freshly submitted cloud job of a meeting: the job raced against its cancel
// flag, and the recording of a failure on the meeting; and the clean-up after a cancel.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/job_run.h"
#include "database/date_time.h"

namespace brisel_core::cloud::jobs {

// How often the task looks at the claim's cancel flag while the job runs.
inline constexpr std::chrono::milliseconds kCancelWatch{300};

struct JobTask {
  JobEnv env;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<const processing::CloudProcessor> processor;
  std::string meeting_id;
  std::filesystem::path folder;
  std::filesystem::path audio;
  std::optional<std::string> language = std::nullopt;
  std::optional<std::string> summary_language = std::nullopt;
  double covered_from = 0;
  // The outcome attempt this job began: a failure fails only that attempt.
  std::optional<database::DateTimeUtc> started;
  std::shared_ptr<sync::Clock> clock;  // null: the system clock
};

// Runs the job while a watcher looks at the claim's flag every 300 ms; a set flag ends the upload,
// the waits and the polls within moments. A failure is stored on the meeting (unless only the
// outcome failed), fails the attempt and is told through "outcome-failed" and
// "retranscription-error"; a cancel also removes the job at the service and its row. Blocks; the
// claim is let go when this returns.
void run_job_task(FlightGuard claim, const JobTask& task);

// Deletes the meeting's job at the service (when its row has one; failures ignored) and its row.
void cancel_cleanup(const processing::CloudProcessor& processor, database::Pool& pool, std::string_view meeting_id);

}  // namespace brisel_core::cloud::jobs
