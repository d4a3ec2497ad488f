/*
 * Carries a finished cloud job into its meeting, or records on the meeting why the job failed.
 * JobOutput::from_result reshapes the service's answer, then `finish` stores lines, speakers and
 * files, announces completion, calls the hook and stores the outcome last. The two storing phases
 * each take their own write gate, so an erasure can fall between them and leave a saved transcript
 * without its outcome. On failure the database is written before the events go out. The
 * process-wide state here is the installed hooks, which each JobEnv copies when it is made.
 */
#include "cloud/jobs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "cloud/run.h"
#include "cloud/run_outcome.h"
#include "cloud/store.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "log/log.h"
#include "meeting_markdown/meeting_markdown.h"
#include "settings/store.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"

namespace brisel_core::cloud::jobs {
namespace {

using database::repositories::summary::SummaryProcessesRepository;

// Guards `installed_hooks` only. Environments copy the pointer under the shared lock and call the
// hook later without it, so a slow hook doesn't hold up `set_job_hooks`.
std::shared_mutex hooks_lock;
std::shared_ptr<JobHooks> installed_hooks;

// Knows ASCII white space only, and the empty string counts as blank. A text holding just a
// no-break space is therefore kept as a line with words.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool is_pending(std::string_view status) { return text::equals_ignoring_ascii_case(status, "pending"); }

}  // namespace

// Null is allowed and brings back NoJobHooks for environments made afterwards. The previous hooks
// may be destroyed here while the lock is held, so their destructor must not call this function or
// make a JobEnv.
void set_job_hooks(std::shared_ptr<JobHooks> hooks) {
  std::unique_lock lock(hooks_lock);
  installed_hooks = std::move(hooks);
}

JobEnv::JobEnv(outcome::OutcomeEnv env) : outcome(std::move(env)) {
  std::shared_lock lock(hooks_lock);
  // The fallback keeps `hooks` from being null, which `finish` relies on when it calls the hook
  // unchecked.
  hooks = installed_hooks ? installed_hooks : std::make_shared<NoJobHooks>();
}

// A gate that is set decides alone, even when it returns null; the stored connection is consulted
// only without one.
std::shared_ptr<const processing::CloudProcessor> JobEnv::processor(const std::shared_ptr<database::Pool>& pool) const {
  if (processor_gate) return processor_gate(pool);
  return run::processor_if_cloud(Context{pool, outcome.secrets});
}

std::shared_ptr<sync::Clock> JobEnv::clock_or_system() const { return clock ? clock : std::shared_ptr<sync::Clock>(sync::system_clock()); }

void JobEnv::emit_failed(std::string_view meeting_id, std::string_view text) const { outcome.emit_outcome_failed(meeting_id, text); }

// The id and the percentage go out under both spellings, so a change to either value has to reach
// both. Without a host nothing is sent and the job carries on.
void emit_progress(const JobEnv& env, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage, std::string_view message) {
  if (!env.outcome.host) return;
  env.outcome.host->emit("retranscription-progress", {{"meeting_id", meeting_id},
                                                      {"meetingId", meeting_id},
                                                      {"stage", stage},
                                                      {"progress_percentage", percentage},
                                                      {"progressPercentage", percentage},
                                                      {"message", message}});
}

void emit_retranscription_error(const JobEnv& env, std::string_view meeting_id, std::string_view error) {
  if (!env.outcome.host) return;
  env.outcome.host->emit("retranscription-error", {{"meeting_id", meeting_id}, {"meetingId", meeting_id}, {"error", error}});
}

// Example: line ends of 4.5, 9.0 and 7.2 with a hint of 0 give a coverage of 9.0; with a hint of
// 60 it is 60, wherever the last words ended.
JobOutput JobOutput::from_result(JobResult result, double duration_hint) {
  JobOutput output;
  double latest_end = 0;
  for (const ResultLine& line : result.transcript) {
    // Blank lines count towards the latest end too, as they are dropped only further down. An end
    // that isn't finite is passed over, and without a usable end the result stays 0.
    if (std::isfinite(line.end)) latest_end = std::max(latest_end, line.end);
  }
  output.covered_until = duration_hint > 0 ? duration_hint : latest_end;
  // Has to come before the loop below, which moves the texts out of `result.transcript`.
  output.speaker_lines = speakers::speaker_lines(result.transcript);
  for (ResultLine& line : result.transcript) {
    if (is_blank(line.text)) continue;
    // Seconds become milliseconds: a start of 1.25 is stored as 1250.0.
    output.lines.push_back({std::move(line.text), line.start * 1000.0, line.end * 1000.0});
  }
  output.speakers = std::move(result.speakers);
  output.outcome = std::move(result.outcome);
  return output;
}

std::expected<std::size_t, std::string> store_lines_and_speakers(const JobEnv& env, database::Pool& pool, std::string_view meeting_id,
                                                                 const std::filesystem::path& folder, const JobOutput& output,
                                                                 double covered_from, const sync::CancelToken* cancel) {
  const bool remember_voices = settings::store::remember_voices(env.outcome.host ? env.outcome.host->app_data_dir() : std::filesystem::path());
  // Held until the files are written: an erasure of the meeting waits for this write-back, and
  // once it has stopped the job nothing of the job is stored.
  const sync::meeting_work::Write gate(meeting_id, cancel);
  // Refused before anything was written, so the caller can treat the meeting as untouched by this
  // job.
  if (!gate) return std::unexpected(std::string("Cancelled"));
  std::vector<partial::TimedText> lines;
  lines.reserve(output.lines.size());
  for (const auto& line : output.lines) lines.push_back({line.text, line.start_ms, line.end_ms});
  auto inserted = store::append_lines(pool, meeting_id, lines, covered_from, output.covered_until, cancel);
  // Without the lines there is nothing to give speakers to, so the steps below are skipped and the
  // error becomes the meeting's.
  if (!inserted) return inserted;

  // A failure here is logged and goes no further: the lines are already stored, and the job still
  // counts as a success, without its speakers.
  auto applied = env.apply_speakers(pool, meeting_id, output.speaker_lines, output.speakers, remember_voices);
  if (applied) {
    log::info(kTarget, "Cloud speakers for {}: {} lines, {} known voices, {} new", meeting_id, applied->rows_assigned, applied->matched,
              applied->created);
  } else {
    log::warn(kTarget, "Could not store the cloud speakers for {}: {}", meeting_id, applied.error());
  }
  // The folder as stored now, not as it was when the job began: an erasure may have renamed it.
  const auto stored = database::repositories::meeting::MeetingsRepository::stored_folder(pool, meeting_id);
  // Falls back to the folder the job began with when none is stored. Both files are written after
  // the rows, while the gate is still held.
  store::rewrite_transcripts_json(pool, meeting_id, stored ? std::filesystem::path(*stored) : folder);
  meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
  return inserted;
}

FinishReport finish(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id,
                    const std::filesystem::path& folder, const JobOutput& output, double covered_from,
                    const std::optional<std::string>& language, const sync::CancelToken* cancel) {
  emit_progress(env, meeting_id, "saving", 80, "Saving transcripts...");
  auto inserted = store_lines_and_speakers(env, *pool, meeting_id, folder, output, covered_from, cancel);
  // With `transcript_saved` false the caller knows that the meeting failed, and neither the
  // completion event nor the hook has run.
  if (!inserted) return {inserted.error(), false};
  emit_progress(env, meeting_id, "complete", 100, "Transcription complete");
  if (env.outcome.host) {
    env.outcome.host->emit("retranscription-complete", {{"meeting_id", meeting_id},
                                                        {"meetingId", meeting_id},
                                                        {"segments_count", *inserted},
                                                        {"duration_seconds", output.covered_until},
                                                        {"language", language ? nlohmann::json(*language) : nlohmann::json(nullptr)},
                                                        {"mode", "rest"}});
  }
  // Runs between the two gates, with neither held, and blocks until the hook returns. The hook
  // gets its own copy of the id and shares ownership of the pool.
  env.hooks->transcription_completed(pool, std::string(meeting_id));
  // An outcome the service sent as something other than JSON cannot happen (it was parsed from
  // its answer); null reads as "no summary".
  const nlohmann::json outcome = nlohmann::json::parse(output.outcome, nullptr, false);
  // The outcome is a write-back of its own: an erasure that stopped the job after its lines were
  // stored refuses it too.
  const sync::meeting_work::Write gate(meeting_id, cancel);
  // The error comes with `transcript_saved` true: only the outcome was refused, and the lines
  // stay.
  if (!gate) return {std::string(sync::meeting_work::kStoppedByErasure), true};
  auto failed = run::store_outcome(env.outcome, pool, meeting_id, outcome.is_discarded() ? nlohmann::json() : outcome);
  return {std::move(failed), true};
}

bool meeting_gone(database::Pool& pool, std::string_view meeting_id) {
  auto meeting = database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  // The outer test is whether the read worked, the inner one whether a row came back. Only a read
  // that worked and found no row means gone.
  return meeting && !*meeting;
}

// An empty `reason` is bound as NULL and clears the text. An id without a row changes nothing and
// is no failure in SQL.
database::DbResult<std::int64_t> store_reason(database::Pool& pool, std::string_view meeting_id, const std::optional<std::string>& reason) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  return (*connection)->execute("UPDATE meetings SET transcription_error = ? WHERE id = ?", {reason, meeting_id});
}

void mark_failed(database::Pool& pool, std::string_view meeting_id, std::string_view message, const std::optional<database::DateTimeUtc>& started) {
  (void)store_reason(pool, meeting_id, std::string(message));
  fail_attempt(pool, meeting_id, message, started);
}

// The start time identifies the attempt. If the job started one at 10:00 and the record is now
// pending from 10:05, the times differ and the newer attempt is left alone. A record that is no
// longer pending is left as it is too.
void fail_attempt(database::Pool& pool, std::string_view meeting_id, std::string_view message, const std::optional<database::DateTimeUtc>& started) {
  if (!started) return;
  auto attempt = SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  // A failed read and a missing record end here alike, without a report.
  if (!attempt || !*attempt) return;
  const auto& row = **attempt;
  // Only the attempt this job started: a write-up begun since then owns the record.
  if (is_pending(row.status) && row.start_time == started) {
    (void)SummaryProcessesRepository::update_process_failed(pool, meeting_id, *started, message);
  }
}

// Stores first and tells afterwards, so a listener that reloads the meeting on the event can find
// the failure already recorded.
void fail_meeting(const JobEnv& env, database::Pool& pool, std::string_view meeting_id, std::string_view message,
                  const std::optional<database::DateTimeUtc>& started) {
  mark_failed(pool, meeting_id, message, started);
  env.emit_failed(meeting_id, message);
  emit_retranscription_error(env, meeting_id, message);
}

}  // namespace brisel_core::cloud::jobs
