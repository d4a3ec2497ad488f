/*
 * Picks who writes a meeting's outcome and starts that work. `write_outcome` first looks for a
 * cloud outcome stored moments ago, then gathers its facts (service on, job at work, number of
 * transcript lines, measurable recording) and only then branches. The rewrite and the local run
 * each do their checks before the process record is touched, so a refusal there leaves the stored
 * outcome as it was. Stored lines win over the recording, and the local run takes what the service
 * cannot.
 */
#include "outcome/write_outcome.h"

#include "cloud/job_start.h"
#include "cloud/jobs.h"
#include "cloud/outcomes.h"
#include "cloud/pending.h"
#include "cloud/queue.h"
#include "cloud/run_outcome.h"
#include "database/repositories/summary.h"
#include "llm/config.h"
#include "outcome/input_text.h"
#include "outcome/template_choice.h"
#include "partial/coverage.h"
#include "text/unicode.h"

namespace brisel_core::outcome {
namespace {

using database::repositories::summary::SummaryProcessesRepository;

// Puts the meeting id where a local run's answer carries its start stamp, so `process_id` of these
// answers cannot be parsed as a time or matched to a run.
ProcessTranscriptResponse answer(std::string_view message, std::string_view meeting_id) {
  return {.message = std::string(message), .process_id = std::string(meeting_id)};
}

// Whether Brisel Cloud stored the meeting's outcome moments ago; an unreadable record counts as none.
bool fresh_cloud_outcome(database::Pool& pool, std::string_view meeting_id, const sync::Clock& clock) {
  auto record = SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  if (!record || !*record) return false;
  const auto& process = **record;
  // The status alone is not enough: an old completed outcome must not block a request to write it
  // again, hence the age test on `updated_at`.
  return text::ascii_lower(process.status) == "completed" &&
         cloud::run::cloud_outcome_is_fresh(process.result, process.updated_at,
                                            std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

database::DbResult<std::int64_t> line_count(database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM transcripts WHERE meeting_id = ?", {meeting_id},
                                          [](const database::Row& row) { return row.integer("n"); });
}

// Order matters: the claim comes first, so that only its holder resets the record, and the reset
// comes before the job that will fill it.
std::expected<ProcessTranscriptResponse, std::string> rewrite_through_service(const cloud::jobs::JobEnv& job_env,
                                                                              const std::shared_ptr<database::Pool>& pool,
                                                                              std::string_view meeting_id,
                                                                              const std::optional<std::string>& summary_language) {
  constexpr std::string_view kAgain = "Brisel Cloud is writing the outcome again";
  // Another job or rewrite took the claim since the in-flight check: that work writes the outcome.
  auto claim = cloud::jobs::FlightGuard::begin(meeting_id);
  // Losing the claim gives the same answer as winning it, but the record is left alone, since a
  // reset here would disturb the work that holds the claim.
  if (!claim) return answer(kAgain, meeting_id);
  // One stamp goes to both the record and the job, so the job's end can be matched to the record
  // it started from.
  const database::DateTimeUtc started = database::now_utc();
  if (auto reset = SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, started); !reset) {
    return std::unexpected("Could not start the outcome: " + reset.error().display());  // the claim goes with `claim`
  }
  // Ownership of the claim moves into the rewrite; when this function returns, `claim` no longer
  // releases the meeting.
  cloud::jobs::rewrite_outcome(std::move(*claim), job_env, std::string(meeting_id), std::nullopt, summary_language, pool, started);
  return answer(kAgain, meeting_id);
}

// Everything that can be refused is checked before `process_transcript`, which records the start.
std::expected<ProcessTranscriptResponse, std::string> run_locally(const OutcomeEnv& env, const std::shared_ptr<database::Pool>& pool,
                                                                  std::string_view meeting_id,
                                                                  const std::optional<std::string>& summary_language) {
  auto input = outcome_input_text(*pool, meeting_id);
  if (!input) return std::unexpected(input.error());
  // A transcript of nothing but white space counts as empty, so no model is called for it.
  if (text::trim_unicode_space(*input).empty()) return std::unexpected(std::string("There is no transcript to write an outcome from yet"));
  auto config = llm::config::get_model_config(*pool);
  if (!config) return std::unexpected("Failed to load the summary model setting: " + config.error().display());
  if (!*config) return std::unexpected(std::string("No summary model is set up. Open Settings to choose one."));
  // The template is named explicitly because a request without one falls back to "daily_standup".
  const std::string template_id(outcome_template_for((*config)->provider, (*config)->model));
  return process_transcript({.text = std::move(*input),
                             .model = (*config)->provider,
                             .model_name = (*config)->model,
                             .meeting_id = std::string(meeting_id),
                             .custom_prompt = std::nullopt,
                             .template_id = template_id,
                             .summary_language = summary_language,
                             .chunk_size = std::nullopt,
                             .overlap = std::nullopt},
                            env, pool);
}

}  // namespace

std::expected<ProcessTranscriptResponse, std::string> write_outcome(const OutcomeEnv& env, const std::shared_ptr<database::Pool>& pool,
                                                                    std::string_view meeting_id,
                                                                    const std::optional<std::string>& summary_language,
                                                                    const sync::Clock* clock) {
  if (fresh_cloud_outcome(*pool, meeting_id, clock ? *clock : *sync::system_clock())) return answer("The outcome was written by Brisel Cloud", meeting_id);

  const cloud::jobs::JobEnv job_env(env);
  const bool cloud_on = job_env.processor(pool) != nullptr;
  const bool in_flight = cloud::jobs::is_in_flight(meeting_id);
  const auto pending = cloud::jobs::pending::get(*pool, meeting_id);
  // A pending entry without a job id does not count as submitted and does not hold the request
  // back.
  const bool submitted = pending && pending->job_id;

  auto lines = line_count(*pool, meeting_id);
  if (!lines) return std::unexpected("Failed to read the transcript: " + lines.error().display());

  bool audio_known = false;
  // Measuring opens the recording file, so it is skipped when the service is off, when lines exist
  // or when a job is in flight; the branches below do not need it then.
  if (cloud_on && *lines == 0 && !in_flight) {
    auto coverage = partial::load_coverage(*pool, meeting_id);
    if (!coverage) return std::unexpected(coverage.error());
    // A recording counts only when its length is known; otherwise a meeting without lines goes on
    // to the local run.
    audio_known = coverage->audio_duration.has_value();
  }

  if (in_flight || submitted) return answer("Brisel Cloud is writing the outcome", meeting_id);
  // With even one stored line the service rewrites from the transcript, and the recording is not
  // transcribed again.
  if (cloud_on && *lines > 0) return rewrite_through_service(job_env, pool, meeting_id, summary_language);
  if (cloud_on && audio_known) {
    auto started = cloud::jobs::start_job(job_env, pool, meeting_id, {.transcription = std::nullopt, .summary = summary_language});
    if (!started) return std::unexpected(started.error());
    return answer("Brisel Cloud is transcribing and writing the outcome", meeting_id);
  }
  // Reached with the service off, or with it on but neither lines nor a measurable recording.
  return run_locally(env, pool, meeting_id, summary_language);
}

}  // namespace brisel_core::outcome
