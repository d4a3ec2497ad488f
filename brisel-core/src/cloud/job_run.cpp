/*
 * Carries one recording through the cloud service, from upload through polling to fetching the
 * result, and settles what is left behind afterwards. `run` gathers the input, hands it to
 * `run_job`, and then either writes the output back and releases the job or settles the failure.
 * The state shared between these steps is the meeting's pending row, whose job id lets a later
 * start find the job again, and a separate list of job ids still to be deleted. An id has to reach
 * that list before its row is cleared, because the row is where the id is read from.
 * `send_kept_deletions` works through the list later, independently of any run.
 */
#include "cloud/job_run.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "cloud/pending.h"
#include "cloud/seams.h"
#include "database/repositories/cloud_job_deletions.h"
#include "database/repositories/dictionary.h"
#include "database/repositories/recording_extras.h"
#include "log/log.h"
#include "partial/duration.h"

namespace brisel_core::cloud::jobs {
namespace {

using processing::CloudError;
namespace deletions = database::repositories::cloud_job_deletions;

// The one kind of error `run_job` retries, both while polling and while fetching the result; other
// kinds end the run at once.
bool is_service(const CloudError& error) { return error.kind() == CloudError::Kind::Service; }

}  // namespace

std::uint32_t cloud_progress_percentage(double transcribed_until, double duration) {
  // Written as a negation so that NaN lands here too, along with zero and negative durations.
  if (!(duration > 0)) return 10;
  // 30 s of 120 s gives 0.25 * 70 = 17.5, truncated to 17, so 27 percent. The cap at 1.0 keeps a
  // position past the end at 80.
  double share = std::min(transcribed_until / duration, 1.0) * 70.0;
  // Must come before the cast below: converting a negative or NaN double to an unsigned integer is
  // undefined.
  if (!(share > 0)) share = 0;  // negative, or not a number
  return 10 + static_cast<std::uint32_t>(std::trunc(share));
}

Persisting::Persisting(std::shared_ptr<const processing::CloudProcessor> inner, Cancelled cancelled, std::shared_ptr<database::Pool> pool,
                       std::string meeting_id)
    : inner_(std::move(inner)), cancelled_(std::move(cancelled)), pool_(std::move(pool)), meeting_id_(std::move(meeting_id)) {}

std::expected<JobHandle, CloudError> Persisting::submit(const std::filesystem::path& audio, const JobRequest& request,
                                                        const sync::CancelToken* cancel) const {
  auto handle = inner_->submit(audio, request, cancel);
  if (!handle || !pool_) return handle;
  // A failed write is only logged: the service has already accepted the upload, so the caller
  // still gets its handle and the run goes on.
  if (auto stored = pending::set_job_id(*pool_, meeting_id_, handle->job_id); !stored) {
    log::warn(kTarget, "Could not remember the cloud job of {}: {}", meeting_id_, stored.error().display());
  }
  sync_background_poll(*pool_);
  return handle;
}

std::expected<JobStatus, CloudError> Persisting::status(std::string_view job_id, const sync::CancelToken* cancel) const {
  return inner_->status(job_id, cancel);
}

std::expected<JobResult, CloudError> Persisting::result(std::string_view job_id, const sync::CancelToken* cancel) const {
  return inner_->result(job_id, cancel);
}

std::expected<void, CloudError> Persisting::delete_job(std::string_view job_id, const sync::CancelToken* cancel) const {
  // Reports success without contacting the service, so `run_job` can call this unconditionally
  // after a fetched result. Without a pool the job is deleted right then; with one, `release` does
  // it through the unwrapped processor after the write-back.
  if (pool_ && !(cancelled_ && cancelled_())) return {};
  return inner_->delete_job(job_id, cancel);
}

std::expected<JobOutput, CloudError> run_job(std::shared_ptr<const processing::CloudProcessor> processor, const JobInput& input, double duration,
                                             Cancelled cancelled, std::shared_ptr<database::Pool> pool, std::string_view meeting_id,
                                             const StatusProgress& progress, const RunControl& control) {
  sync::Clock& clock = control.clock ? *control.clock : *sync::system_clock();
  const sync::CancelToken* cancel = control.cancel;
  // Infinity, NaN and negative lengths all become 0, the value for an unknown duration.
  if (!std::isfinite(duration) || duration < 0) duration = 0;
  const JobRequest request = build_job_request(input);
  // The claim's token counts as the flag: an erasure cancels the token before it sets the flag,
  // and a job it stopped in that moment is still deleted at the service.
  Cancelled either = [cancelled, cancel] { return (cancelled && cancelled()) || (cancel && cancel->is_cancelled()); };
  // Takes the combined check, not `cancelled` alone; otherwise a cancel seen only on the token
  // would leave `delete_job` withheld in `end_cancelled`.
  const Persisting persisting(std::move(processor), either, std::move(pool), std::string(meeting_id));
  auto is_cancelled = [&] { return either(); };

  auto handle = persisting.submit(input.audio_path, request, cancel);
  // No job id exists yet, so there is nothing to delete or keep, even when a cancel cut the upload
  // short.
  if (!handle) return std::unexpected(handle.error());
  const std::string job_id = handle->job_id;
  log::info(kTarget, "Cloud job {} of {} accepted", job_id, meeting_id);

  // A cancelled job goes at the service, wherever the cancel found it (a wait, a request cut
  // short); a deletion the service refuses is kept for a later start.
  auto end_cancelled = [&]() -> std::expected<JobOutput, CloudError> {
    // Both outcomes of this branch return the cancelled error; a failed keep is only logged.
    if (control.kept_deletions && control.deleting && control.deleting()) {
      if (auto kept = deletions::keep(*control.kept_deletions, job_id); !kept) {
        log::warn(kTarget, "Could not keep cloud job {} for a later deletion: {}", job_id, kept.error().display());
      }
      return std::unexpected(CloudError::cancelled());
    }
    // Called without `cancel` on purpose: that token may already be cancelled and would cut this
    // very request short. A job the service no longer has counts as deleted.
    if (auto deleted = persisting.delete_job(job_id); !deleted && !is_gone(deleted.error())) {
      log::warn(kTarget, "Could not delete cancelled cloud job {}: {}", job_id, deleted.error().display());
      if (control.kept_deletions) (void)deletions::keep(*control.kept_deletions, job_id);
    }
    return std::unexpected(CloudError::cancelled());
  };
  // The first service error of the current streak; a status ends the streak.
  bool in_streak = false;
  sync::SteadyTime streak_started{};
  for (;;) {
    const bool waited = clock.sleep_for(kPollInterval, cancel);
    // A wait cut short by the token returns false, so no further status request is sent.
    if (!waited || is_cancelled()) return end_cancelled();
    auto status = persisting.status(job_id, cancel);
    // Checked before the error below: a request cut short by the cancel comes back as a failure,
    // and returning that would skip the deletion in `end_cancelled`.
    if (is_cancelled()) return end_cancelled();
    if (!status) {
      if (!is_service(status.error())) return std::unexpected(status.error());
      const auto now = clock.now();
      if (!in_streak) {
        in_streak = true;
        streak_started = now;
      }
      // With failures at 0 s, 3 s and so on, the one at 897 s is still retried and the one at 900
      // s ends the run. A status at 600 s would end the streak, and the next failure would start a
      // new 900 s.
      if (now - streak_started < kRetryBudget) {
        log::debug(kTarget, "Cloud job {} status failed, trying again: {}", job_id, status.error().text());
        continue;
      }
      return std::unexpected(status.error());
    }
    in_streak = false;
    if (progress) progress(status->transcribed_until, duration);
    switch (status->status) {
      case JobState::Queued:
      case JobState::Transcribing:
      // Continues the outer loop, so the next poll comes after another wait.
      case JobState::Writing: continue;
      case JobState::Cancelled: return std::unexpected(CloudError::cancelled());
      case JobState::Failed: {
        // Asked for its error, which is passed on as the reason for the failure; the fixed text
        // below serves only when this call unexpectedly succeeds.
        auto result = persisting.result(job_id, cancel);
        if (!result) return std::unexpected(result.error());
        return std::unexpected(CloudError::service("The write-up failed"));
      }
      // Leaves only the switch; the break after it leaves the polling loop.
      case JobState::Done: break;
    }
    break;
  }

  // Fetching gets its own budget, untouched by time spent on failed polls. It runs from here
  // without a reset, since the first success returns.
  const auto fetch_started = clock.now();
  for (;;) {
    auto result = persisting.result(job_id, cancel);
    // A cancel wins even over a result that has just arrived: the result is dropped and the job
    // deleted or kept for deletion.
    if (is_cancelled()) return end_cancelled();
    if (result) {
      (void)persisting.delete_job(job_id);
      return JobOutput::from_result(std::move(*result), duration);
    }
    if (!is_service(result.error()) || clock.now() - fetch_started >= kRetryBudget) return std::unexpected(result.error());
    if (!clock.sleep_for(kPollInterval, cancel)) return end_cancelled();
  }
}

JobInput read_job_input(database::Pool& pool, std::string_view meeting_id, const std::filesystem::path& audio,
                        const std::optional<std::string>& language, const std::optional<std::string>& summary_language) {
  JobInput input;
  input.audio_path = audio;
  input.summary_language = summary_language;
  if (auto terms = database::repositories::dictionary::DictionaryRepository::top_terms(pool, 100)) input.vocabulary = std::move(*terms);
  if (auto extras = database::repositories::recording_extras::RecordingExtrasRepository::load(pool, meeting_id)) {
    for (const auto& marker : extras->markers) input.markers_ms.push_back(marker_ms(marker.t));
  }
  // `language_for_job` is applied to the caller's choice and to the preference alike.
  input.language = language_for_job(language ? language : seams::language_preference());
  if (auto connection = pool.acquire()) {
    auto source = (*connection)->fetch_optional<std::optional<std::string>>("SELECT source FROM meetings WHERE id = ?", {meeting_id},
                                                                           [](const database::Row& row) { return row.optional_text("source"); });
    // A failed query, a missing row and a NULL source all leave this false.
    input.from_watch = source && *source && **source == "watch";
  }
  return input;
}

FinishReport run(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::shared_ptr<const processing::CloudProcessor> processor,
                 std::string_view meeting_id, const std::filesystem::path& folder, const std::filesystem::path& audio,
                 const std::optional<std::string>& language, const std::optional<std::string>& summary_language, double covered_from,
                 const CancelFlag& flag, const RunControl& control) {
  // Starts at 10, the floor of `cloud_progress_percentage`, so the first status cannot move the
  // display backwards.
  emit_progress(env, meeting_id, "transcribing", 10, "Sending the audio to Brisel Cloud...");
  const JobInput input = read_job_input(*pool, meeting_id, audio, language, summary_language);
  const double duration = partial::probe_audio_duration(audio).value_or(0);
  auto progress = [&](double until, double length) {
    emit_progress(env, meeting_id, "transcribing", cloud_progress_percentage(until, length), "Brisel Cloud is writing it up...");
  };
  // `control` is const, so a copy takes the pool; with it, `run_job` can store the id of a
  // cancelled job for later deletion.
  RunControl kept = control;
  kept.kept_deletions = pool;
  // The processor is copied, not moved, because `release` still needs it below.
  auto output = run_job(processor, input, duration, flag_cancelled(flag), pool, meeting_id, progress, kept);
  if (!output) return {settle_failure(*pool, meeting_id, output.error()), false};
  FinishReport report = finish(env, pool, meeting_id, folder, *output, covered_from, input.language, control.cancel);
  // Has to follow `finish`: once the job is deleted, its result can no longer be fetched from the
  // service.
  release(*processor, *pool, meeting_id);
  return report;
}

void sync_background_poll(database::Pool&) {
  // No platform service for background uploads exists here; with none installed there is nobody
  // to tell about the pending job ids.
  if (!seams::background_uploads()) return;
}

std::string settle_failure(database::Pool& pool, std::string_view meeting_id, const CloudError& error) {
  std::string text = failure_reason(error);
  // Leaving the row in place lets the next `start_job` find its job id and follow that job instead
  // of uploading again. In every other case the row goes, and a new start uploads afresh.
  if (is_unreachable(error) && pending::has_sent_job(pool, meeting_id)) {
    log::info(kTarget, "Keeping the cloud job of {} for a later resume: {}", meeting_id, error.text());
  } else {
    pending::clear(pool, meeting_id);
    sync_background_poll(pool);
  }
  (void)store_reason(pool, meeting_id, text);
  return text;
}

void release(const processing::CloudProcessor& processor, database::Pool& pool, std::string_view meeting_id) {
  if (auto row = pending::get(pool, meeting_id); row && row->job_id) {
    if (auto deleted = processor.delete_job(*row->job_id); !deleted && !is_gone(deleted.error())) {
      log::warn(kTarget, "Could not delete cloud job {} of {}, kept for a later start: {}", *row->job_id, meeting_id, deleted.error().display());
      if (auto kept = deletions::keep(pool, *row->job_id); !kept) {
        log::warn(kTarget, "Could not keep cloud job {} for a later deletion: {}", *row->job_id, kept.error().display());
      }
    }
  }
  // Runs whatever happened above, also without a job id, so the next start finds no old job to
  // follow.
  pending::clear(pool, meeting_id);
  sync_background_poll(pool);
}

void release_later(database::Pool& pool, std::string_view meeting_id) {
  if (auto row = pending::get(pool, meeting_id); row && row->job_id) {
    // Must precede the clear below, which drops the row this id was read from.
    if (auto kept = deletions::keep(pool, *row->job_id); !kept) {
      log::warn(kTarget, "Could not keep cloud job {} for a later deletion: {}", *row->job_id, kept.error().display());
    }
  }
  pending::clear(pool, meeting_id);
  sync_background_poll(pool);
}

namespace {

// Whether the service itself answered the deletion with a refusal. A start without the network,
// or signed out, never reached it to ask: that try does not count towards giving up.
bool refused_by_service(const processing::CloudError& error) {
  using Kind = processing::CloudError::Kind;
  // Tested before the kind, so an error that never reached the service does not count, whatever
  // its kind.
  if (error.unreached()) return false;
  switch (error.kind()) {
    case Kind::NotAvailable:
    case Kind::NotSignedIn:
    case Kind::SignIn:
    case Kind::Cancelled:
      return false;
    // Any kind not listed above counts as a refusal, so a newly added kind uses up attempts unless
    // it is listed.
    default:
      return true;
  }
}

}  // namespace

KeptDeletions send_kept_deletions(const processing::CloudProcessor& processor, database::Pool& pool, const sync::CancelToken* cancel) {
  KeptDeletions report;
  auto kept = deletions::list(pool);
  if (!kept) {
    log::warn(kTarget, "Could not read the cloud jobs still to delete: {}", kept.error().display());
    // Both counts are zero here, so the report looks the same as one for an empty list; only the
    // log tells them apart.
    return report;
  }
  for (const auto& job : *kept) {
    if (cancel && cancel->is_cancelled()) {
      ++report.left;
      // Goes on through the list rather than leaving it, so each remaining id is still counted in
      // `left`.
      continue;
    }
    auto deleted = processor.delete_job(job.job_id, cancel);
    if (deleted || is_gone(deleted.error())) {
      (void)deletions::forget(pool, job.job_id);
      log::info(kTarget, "Deleted cloud job {} at the service", job.job_id);
      continue;
    }
    if (!refused_by_service(deleted.error())) {
      ++report.left;
      log::warn(kTarget, "Could not ask the service to delete cloud job {}, asking again at a later start: {}", job.job_id,
                deleted.error().display());
      continue;
    }
    auto dropped = deletions::count_failure(pool, job.job_id);
    // True only when this refusal used up the last attempt and the id was dropped; a failure to
    // record the attempt counts as still kept. With three ids, one deleted, one tried offline and
    // one refused for the last time, the report is `left` 1 and `given_up` 1.
    if (dropped && *dropped) {
      ++report.given_up;
      log::warn(kTarget, "Gave up deleting cloud job {} after {} attempts: {}", job.job_id, deletions::kMaxAttempts, deleted.error().display());
    } else {
      ++report.left;
      log::warn(kTarget, "Could not delete cloud job {}, trying again at a later start: {}", job.job_id, deleted.error().display());
    }
  }
  return report;
}

}  // namespace brisel_core::cloud::jobs
