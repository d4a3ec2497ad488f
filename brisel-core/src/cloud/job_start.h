// Starting the cloud job of a meeting, and cancelling it.
//
// Both block on the database and, for a cancel without a running job, on the service: call them
// from a worker. The job itself runs on a worker of the environment's host.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/jobs.h"
#include "database/pool.h"

namespace brisel_core::cloud::jobs {

// The two languages of a job, named: callers list them in different orders.
struct JobLanguages {
  std::optional<std::string> transcription;  // none: the language preference
  std::optional<std::string> summary;        // the outcome's language; none: the service's choice
};

// Claims the meeting, marks its outcome attempt pending, clears its failure note and starts its
// job: a new upload, or, when its row already holds a job id, the follow-up of that job. False when
// a job of the meeting is already running here (nothing is written then). Fails with "Brisel Cloud
// is not connected.", the coverage reader's text, "This session has no saved audio.", "Could not
// start the outcome: …" or "Could not start the job: …"; a failed start leaves no claim.
std::expected<bool, std::string> start_job(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id,
                                           const JobLanguages& languages);

// Whether a job should start for a meeting just saved: none runs, the meeting is processed in the
// cloud, and its recording runs on past what its lines cover. Every failure counts as no.
bool should_start_after_save(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id);

// Stops the meeting's cloud processing. A job running here is only flagged: its task cleans up and
// records the cancel. Otherwise a row left by an earlier run is removed (with its job at the
// service when connected) and the meeting is failed with the cancelled text. Never fails.
void cancel_job(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id);

}  // namespace brisel_core::cloud::jobs
