// The submit-and-poll driver every cloud job shares (the queued job of a meeting, the import and
// the re-transcription), the processor wrapper that remembers the job id in `cloud_jobs` the moment
// the service hands it out, and the two ends of a queued job: settling a failure and releasing a
// finished job.
//
// Everything here blocks (on the service, the database and the clock's waits): run it on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/jobs.h"
#include "cloud/processing.h"
#include "cloud/queue.h"
#include "database/pool.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::cloud::jobs {

inline constexpr std::chrono::seconds kPollInterval{3};
// Service errors are forgiven this long, counted from the first failure of a streak.
inline constexpr std::chrono::seconds kRetryBudget{900};

// Told for every status the service gives: (transcribedUntil, the recording's duration), seconds.
using StatusProgress = std::function<void(double transcribed_until, double duration)>;

// The percentage of a queued job for a status: 10 without a known duration, else 10 to 80 by the
// share transcribed.
std::uint32_t cloud_progress_percentage(double transcribed_until, double duration);

// The processor a job talks through. With a pool, the job id goes into `cloud_jobs` as soon as the
// upload is accepted, and `delete_job` reaches the service only once the job was cancelled: a
// finished job stays at the service until `release` has stored its result.
class Persisting final : public processing::CloudProcessor {
 public:
  Persisting(std::shared_ptr<const processing::CloudProcessor> inner, Cancelled cancelled, std::shared_ptr<database::Pool> pool,
             std::string meeting_id);

  std::expected<JobHandle, processing::CloudError> submit(const std::filesystem::path& audio, const JobRequest& request,
                                                          const sync::CancelToken* cancel = nullptr) const override;
  std::expected<JobStatus, processing::CloudError> status(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;
  std::expected<JobResult, processing::CloudError> result(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;
  std::expected<void, processing::CloudError> delete_job(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;

 private:
  std::shared_ptr<const processing::CloudProcessor> inner_;
  Cancelled cancelled_;
  std::shared_ptr<database::Pool> pool_;
  std::string meeting_id_;
};

// Where a run waits and what ends it early. A cancelled token ends every wait and transfer at once.
struct RunControl {
  std::shared_ptr<sync::Clock> clock;  // null: the system clock
  const sync::CancelToken* cancel = nullptr;
  // Where the id of a cancelled job whose deletion the service refused is kept for a later start;
  // null: the refusal is only logged.
  std::shared_ptr<database::Pool> kept_deletions = nullptr;
  // Whether the run was stopped because its meeting is being deleted. With `kept_deletions`, its
  // job is then kept for the deletion's background send instead of asked for here: the removal
  // waits for the run to end, and must not wait for the service.
  std::function<bool()> deleting{};
};

// Uploads the recording, follows the job every 3 s until it ends and fetches its result. Service
// errors while polling are forgiven for 900 s from the first of a streak; the upload is never
// retried. `pool` may be null (an import or a re-transcription keeps no row). `duration` is the
// recording's length in seconds, 0 when unknown.
std::expected<JobOutput, processing::CloudError> run_job(std::shared_ptr<const processing::CloudProcessor> processor, const JobInput& input,
                                                         double duration, Cancelled cancelled, std::shared_ptr<database::Pool> pool,
                                                         std::string_view meeting_id, const StatusProgress& progress,
                                                         const RunControl& control = {});

// What a queued job of a meeting sends: its 100 most frequent vocabulary terms, its markers, the
// transcription language (the caller's, else the language preference; automatic as none), its
// source and the summary language. A failed read leaves its part empty or at its default.
JobInput read_job_input(database::Pool& pool, std::string_view meeting_id, const std::filesystem::path& audio,
                        const std::optional<std::string>& language, const std::optional<std::string>& summary_language);

// The queued job of a meeting: uploads, follows the job, writes its result back (`finish`) and
// releases it; a failure is settled on the meeting. Its report says whether the transcript was
// stored. `covered_from` is how far the device's transcript reached (seconds).
FinishReport run(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::shared_ptr<const processing::CloudProcessor> processor,
                 std::string_view meeting_id, const std::filesystem::path& folder, const std::filesystem::path& audio,
                 const std::optional<std::string>& language, const std::optional<std::string>& summary_language, double covered_from,
                 const CancelFlag& flag, const RunControl& control = {});

// Tells the platform's background uploads the job ids still pending; nothing in this system
// provides that service, so this returns at once. Never fails.
void sync_background_poll(database::Pool& pool);

// The user's text for `error`, stored as the meeting's failure note. The row is kept only when the
// service became unreachable after it had the recording, so a later resume can still fetch it.
std::string settle_failure(database::Pool& pool, std::string_view meeting_id, const processing::CloudError& error);

// Deletes the meeting's job at the service (when it has one) and its row. A job id the service
// did not confirm deleting is kept for `send_kept_deletions`.
void release(const processing::CloudProcessor& processor, database::Pool& pool, std::string_view meeting_id);

// Keeps the meeting's job (when it has one) for `send_kept_deletions` without asking the service,
// and lets go of its row: for a meeting being deleted, whose removal does not wait for the service.
void release_later(database::Pool& pool, std::string_view meeting_id);

// Asks the service once more to delete every kept job id (those of deleted meetings, and those
// whose deletion failed). A deleted job, or one the service no longer has, is forgotten; one the
// service refused the bounded number of times is given up (tries that never reached it, offline
// or signed out, do not count). Answers how many are still kept and how many were given up now:
// the service still holds those meetings' recordings and transcripts. One at a time; a cancelled
// `cancel` cuts the request in flight and leaves the rest kept as they are.
struct KeptDeletions {
  std::size_t left = 0;
  std::size_t given_up = 0;
};
KeptDeletions send_kept_deletions(const processing::CloudProcessor& processor, database::Pool& pool, const sync::CancelToken* cancel = nullptr);

}  // namespace brisel_core::cloud::jobs
