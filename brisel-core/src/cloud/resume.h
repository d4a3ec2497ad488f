// The pass over the jobs a previous run, a sleep or a lost network left in `cloud_jobs`: every job
// that can be settled now is (written back, or its meeting failed with a text the user can act
// on), jobs still at work at the service get a follow-up of their own, and the report says what
// was found. One pass at a time in the process; a pass that finds another running answers zeros.
//
// Blocks (on the service and the database): run it on a worker.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

#include "cloud/jobs.h"
#include "database/pool.h"

namespace brisel_core::cloud::jobs {

struct ResumeReport {
  std::uint64_t pending = 0;        // rows found, skipped ones included
  std::uint64_t finished = 0;       // written back by this pass
  std::uint64_t failed = 0;         // given up and removed by this pass
  std::uint64_t still_running = 0;  // handed to a follow-up, or still uploading
  bool operator==(const ResumeReport&) const = default;
};
// {"pending", "finished", "failed", "stillRunning"}, in that order.
void to_json(nlohmann::json& out, const ResumeReport& report);

// Rows queued this many hours before a pass are given up without asking the service: it keeps
// results for a day, and the job had three.
inline constexpr std::int64_t kGiveUpHours = 73;
inline constexpr std::string_view kTooOldText =
    "Brisel Cloud could not be reached for days, and keeps results for one day only. The recording is saved on this device. Trying again sends "
    "the whole recording again.";
inline constexpr std::string_view kInterruptedText =
    "The upload to Brisel Cloud was interrupted. The recording is saved on this device. Trying again sends the whole recording again.";

// Walks the rows oldest first. Never fails: every error fails its row or is logged.
ResumeReport resume_pending(const std::shared_ptr<database::Pool>& pool, const JobEnv& env);

}  // namespace brisel_core::cloud::jobs
