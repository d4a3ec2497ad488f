/*
 * Takes one look at a job, acts on the answer, and repeats that on a worker until there is nothing
 * left to follow. `settle_job` turns the service's status into a write-back, a failed meeting or
 * an answer that changes nothing, and `attach_loop` decides from that answer whether to wait and
 * look again. The pending row ties the steps together: it goes once a job is over or cancelled,
 * and stays when the loop gives up on errors or finds no connection. The claim passed in is held
 * for the whole loop and supplies both the cancel flag and the token that ends waits.
 */
#include "cloud/job_follow.h"

#include "cloud/job_run.h"
#include "cloud/job_task.h"
#include "cloud/pending.h"
#include "log/log.h"
#include "partial/coverage.h"

namespace brisel_core::cloud::jobs {
namespace {

using processing::CloudError;
using Kind = SettleAnswer::Kind;

SettleAnswer error_answer(CloudError error) { return {.kind = Kind::Error, .error = std::move(error)}; }

// The job is over at the service without a result for the meeting: only its row goes.
SettleAnswer end_with(const JobEnv& env, database::Pool& pool, std::string_view meeting_id, std::string_view reason,
                      const std::optional<database::DateTimeUtc>& started) {
  // Touches only the meeting and the local row; it has no processor, so nothing is sent to the
  // service. The poll is synced last, after the row has gone.
  fail_meeting(env, pool, meeting_id, reason, started);
  pending::clear(pool, meeting_id);
  sync_background_poll(pool);
  return {.kind = Kind::Ended};
}

SettleAnswer write_back(const processing::CloudProcessor& processor, const JobEnv& env, const std::shared_ptr<database::Pool>& pool,
                        std::string_view meeting_id, std::string_view job_id, JobResult result,
                        const std::optional<database::DateTimeUtc>& started, const sync::CancelToken* cancel) {
  auto coverage = partial::load_coverage(*pool, meeting_id);
  if (!coverage) {
    log::warn(kTarget, "Cloud job {} finished for a meeting that is gone ({})", job_id, coverage.error());
    release(processor, *pool, meeting_id);
    return {.kind = Kind::Ended};
  }
  // Without a folder there is nowhere to put the transcript, so the meeting fails before `finish`
  // is tried and the job is released all the same.
  if (!coverage->folder_path) {
    fail_meeting(env, *pool, meeting_id, kNoFolderText, started);
    release(processor, *pool, meeting_id);
    return {.kind = Kind::Ended};
  }
  // An unknown duration counts as 0 here, as does an unknown covered end in the call below.
  const JobOutput output = JobOutput::from_result(std::move(result), coverage->audio_duration.value_or(0));
  const FinishReport report = finish(env, pool, meeting_id, *coverage->folder_path, output, coverage->covered_until.value_or(0), std::nullopt, cancel);
  // Released whatever the report says, so a write-back that failed is not repeated from this row.
  release(processor, *pool, meeting_id);
  if (!report.error) return {.kind = Kind::Finished};
  // When only the outcome failed, its store has already told the pages.
  if (!report.transcript_saved) fail_meeting(env, *pool, meeting_id, *report.error, started);
  return {.kind = Kind::Ended};
}

}  // namespace

SettleAnswer settle_job(const processing::CloudProcessor& processor, const JobEnv& env, const std::shared_ptr<database::Pool>& pool,
                        std::string_view meeting_id, std::string_view job_id, const std::optional<database::DateTimeUtc>& started,
                        const sync::CancelToken* cancel) {
  // The requests to the service do not get `cancel`; it reaches only the write-back. A look
  // already under way therefore runs until its request returns.
  auto status = processor.status(job_id);
  if (!status) {
    // Only a vanished job is final here. Other errors go back with row and meeting untouched, and
    // the caller chooses between retrying and giving up.
    if (is_gone(status.error())) return end_with(env, *pool, meeting_id, kGoneText, started);
    return error_answer(status.error());
  }
  switch (status->status) {
    case JobState::Queued:
    case JobState::Transcribing:
    case JobState::Writing: return {.kind = Kind::Running, .state = status->status, .transcribed_until = status->transcribed_until};
    case JobState::Cancelled: return end_with(env, *pool, meeting_id, failure_reason(CloudError::cancelled()), started);
    case JobState::Failed: {
      // A failed job's result answer carries the service's reason.
      auto result = processor.result(job_id);
      if (!result && is_gone(result.error())) return end_with(env, *pool, meeting_id, kGoneText, started);
      // The expected case is an error, whose text becomes the reason. If a result does arrive for
      // a failed job it is not written back, and the fixed text is used.
      const CloudError why = result ? CloudError::service("The write-up failed") : result.error();
      return end_with(env, *pool, meeting_id, failure_reason(why), started);
    }
    case JobState::Done: break;
  }
  auto result = processor.result(job_id);
  if (!result) {
    // The job can vanish between the two requests, so a status of Done does not guarantee that its
    // result is still there.
    if (is_gone(result.error())) return end_with(env, *pool, meeting_id, kGoneText, started);
    return error_answer(result.error());
  }
  return write_back(processor, env, pool, meeting_id, job_id, std::move(*result), started, cancel);
}

void attach_loop(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id, std::string_view job_id,
                 FlightGuard claim, const std::optional<database::DateTimeUtc>& started) {
  const auto clock = env.clock_or_system();
  // The first failed look of the current unbroken run of failures.
  bool failing = false;
  // Meaningful only while `failing` is true.
  sync::SteadyTime first_failure{};
  for (;;) {
    // Looked at before each request, so a cancel that arrives during the wait is handled without
    // asking for the status again.
    if (claim.flag()->load()) {
      if (auto processor = env.processor(pool)) {
        cancel_cleanup(*processor, *pool, meeting_id);
      } else {
        // Without a connection the service cannot be told, so only the local row is removed.
        pending::clear(*pool, meeting_id);
        sync_background_poll(*pool);
      }
      // Comes after the clean-up, so that job and row go even for a deleted meeting; only the
      // failure report is skipped, as there is no meeting left to fail.
      if (claim.work().deleting() || meeting_gone(*pool, meeting_id)) {
        log::info(kTarget, "Stopped following cloud job {} of {}: the meeting was deleted", job_id, meeting_id);
        return;
      }
      fail_meeting(env, *pool, meeting_id, failure_reason(CloudError::cancelled()), started);
      return;
    }
    // Fetched anew in each round, so a connection that ends while the job is followed is noticed
    // at the next look.
    auto processor = env.processor(pool);
    if (!processor) {
      log::info(kTarget, "Stopped following cloud job {} of {}: Brisel Cloud is not connected", job_id, meeting_id);
      return;
    }
    const SettleAnswer answer = settle_job(*processor, env, pool, meeting_id, job_id, started, claim.work().token().get());
    switch (answer.kind) {
      case Kind::Finished:
      // `settle_job` has already dealt with the meeting and the row, so nothing is left to do but
      // let go of the claim.
      case Kind::Ended: return;
      case Kind::Running:
        // One answer from the service starts the allowance afresh: with failures from 0 s, a
        // running answer at 600 s and a new failure at 700 s, the loop gives up at about 1,600 s,
        // not 900 s.
        failing = false;
        emit_progress(env, meeting_id, "transcribing", 40, "Brisel Cloud is writing it up...");
        log::debug(kTarget, "Cloud job {} of {}: {}, {} s transcribed", job_id, meeting_id, job_state_name(answer.state), answer.transcribed_until);
        break;
      case Kind::Error: {
        const auto now = clock->now();
        if (!failing) {
          failing = true;
          first_failure = now;
        }
        // On the first failure the difference is 0, so an unreachable service is retried, while
        // any other kind of error ends the loop in the same round.
        if (!is_unreachable(*answer.error) || now - first_failure >= kRetryBudget) {
          // The row stays: a later resume may still find the result.
          fail_meeting(env, *pool, meeting_id, failure_reason(*answer.error), started);
          return;
        }
        log::debug(kTarget, "Cloud job {} of {} could not be checked, trying again: {}", job_id, meeting_id, answer.error->display());
        break;
      }
    }
    // An erasure's stop cancels the claim's token and ends this wait at once.
    clock->sleep_for(kPollInterval, claim.work().token().get());
  }
}

void spawn_attach_loop(const JobEnv& env, std::shared_ptr<database::Pool> pool, std::string meeting_id, std::string job_id, FlightGuard claim,
                       std::optional<database::DateTimeUtc> started) {
  // Returning here destroys `claim` and leaves the row and the meeting as they were.
  if (!env.outcome.host) {
    log::error(kTarget, "Cannot follow cloud job {} of {}: no worker to run it on", job_id, meeting_id);
    return;
  }
  // The worker takes a copyable task; the claim rides in a shared box and is let go with it.
  auto held = std::make_shared<FlightGuard>(std::move(claim));
  env.outcome.host->spawn_blocking([env, pool = std::move(pool), meeting_id = std::move(meeting_id), job_id = std::move(job_id), held,
                                    started = std::move(started)] {
    // Moves the claim out of the box into the loop's parameter, so it ends with the loop and not
    // with the last copy of the task. The box is empty afterwards, so the task can run only once.
    attach_loop(env, pool, meeting_id, job_id, std::move(*held), started);
  });
}

}  // namespace brisel_core::cloud::jobs
