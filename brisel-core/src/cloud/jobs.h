// The environment a cloud job of a meeting runs in (its events and the hooks it calls back into
// the shell), and the write-back of a finished job into its meeting: new transcript lines and
// coverage, speakers, the meeting folder's files, the completion events, the job hooks and last
// the outcome. Also the recording of a failed job on its meeting.
//
// Everything here blocks on the database and the file system; run it on a worker.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/job_types.h"
#include "cloud/processing.h"
#include "cloud/speakers.h"
#include "database/date_time.h"
#include "database/pool.h"
#include "outcome/env.h"
#include "sync/clock.h"

namespace brisel_core::cloud::jobs {

// The log target of every file of the module.
inline constexpr char kTarget[] = "brisel_core::cloud::jobs";

// Told when a cloud job has stored a meeting's transcript; the caller waits for it.
class JobHooks {
 public:
  virtual ~JobHooks() = default;
  virtual void transcription_completed(std::shared_ptr<database::Pool> pool, std::string meeting_id) = 0;
};

// Does nothing: the hooks of a job made before the application installed its own.
class NoJobHooks final : public JobHooks {
 public:
  void transcription_completed(std::shared_ptr<database::Pool>, std::string) override {}
};

// Replaces the process-wide hooks; environments made earlier keep the hooks they took.
void set_job_hooks(std::shared_ptr<JobHooks> hooks);

// How the write-back stores the cloud speakers; `speakers::apply` unless a test replaces it.
using ApplySpeakers = std::function<std::expected<speakers::ApplyCounts, std::string>(
    database::Pool&, std::string_view, const std::vector<speakers::SpeakerLine>&, const std::vector<CloudSpeaker>&, bool)>;

// The cloud client of the stored connection, or null while the meeting stays on this device.
using ProcessorGate = std::function<std::shared_ptr<const processing::CloudProcessor>(const std::shared_ptr<database::Pool>&)>;

// The environment of one cloud job. Copies share everything.
struct JobEnv {
  outcome::OutcomeEnv outcome;
  std::shared_ptr<JobHooks> hooks;  // never null
  ApplySpeakers apply_speakers = speakers::apply;
  // Where the queue's tasks wait and read the time; null: the system clock.
  std::shared_ptr<sync::Clock> clock;
  // Null: `run::processor_if_cloud` over the pool and `outcome.secrets`, asked afresh at each use.
  ProcessorGate processor_gate;

  // Holds `outcome` and the hooks installed now (NoJobHooks while none are).
  explicit JobEnv(outcome::OutcomeEnv outcome);
  std::shared_ptr<const processing::CloudProcessor> processor(const std::shared_ptr<database::Pool>& pool) const;
  std::shared_ptr<sync::Clock> clock_or_system() const;
  // "outcome-failed" with the bare text.
  void emit_failed(std::string_view meeting_id, std::string_view text) const;
};

// "retranscription-progress" {"meeting_id", "meetingId", "stage", "progress_percentage",
// "progressPercentage", "message"}; a failed emission is ignored.
void emit_progress(const JobEnv& env, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage, std::string_view message);
// "retranscription-error" {"meeting_id", "meetingId", "error"}.
void emit_retranscription_error(const JobEnv& env, std::string_view meeting_id, std::string_view error);

// What a finished job gives its meeting.
struct JobOutput {
  struct Line {
    std::string text;  // as received, untrimmed
    double start_ms = 0;
    double end_ms = 0;
  };
  std::vector<Line> lines;  // the result lines with words, in the result's order
  std::vector<speakers::SpeakerLine> speaker_lines;  // the same lines, in seconds
  std::vector<CloudSpeaker> speakers;
  std::string outcome = "null";  // compact JSON text, unchanged
  double covered_until = 0;      // seconds

  // `duration_hint` (seconds) is the length of the recording sent, or 0 when unknown: when above 0
  // it is the coverage, else the latest line end.
  static JobOutput from_result(JobResult result, double duration_hint);
};

struct FinishReport {
  std::optional<std::string> error;
  // Whether the lines and coverage were stored; false means the meeting itself failed.
  bool transcript_saved = false;
};

// Writes the finished job into the meeting: lines past `covered_from` (seconds; 0 when the meeting
// had none) that the device did not already hold, coverage, speakers, transcripts.json, meeting.md,
// the completion events, the job hooks, then the outcome. `language` is the job's, when known. A
// `cancel` cancelled before the lines are committed abandons the write-back with nothing stored.
FinishReport finish(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id,
                    const std::filesystem::path& folder, const JobOutput& output, double covered_from,
                    const std::optional<std::string>& language, const sync::CancelToken* cancel = nullptr);

// The lines, coverage, speakers and files of `finish` (its steps before the events); the number of
// lines inserted, or the text the meeting fails with.
std::expected<std::size_t, std::string> store_lines_and_speakers(const JobEnv& env, database::Pool& pool, std::string_view meeting_id,
                                                                 const std::filesystem::path& folder, const JobOutput& output,
                                                                 double covered_from, const sync::CancelToken* cancel = nullptr);

// Whether the meeting was deleted (its row is gone; a failed read counts as there). Work on a
// deleted meeting ends quietly: no failure is recorded or told, since nobody waits for it.
bool meeting_gone(database::Pool& pool, std::string_view meeting_id);

// Sets or clears the meeting's failure text.
database::DbResult<std::int64_t> store_reason(database::Pool& pool, std::string_view meeting_id, const std::optional<std::string>& reason);

// Stores `message` as the meeting's failure and fails the outcome attempt the job started at
// `started`, only while that attempt is still the pending one: a newer write-up, local or cloud,
// is never failed by an older job. Without a start time no attempt is touched.
void mark_failed(database::Pool& pool, std::string_view meeting_id, std::string_view message, const std::optional<database::DateTimeUtc>& started);

// Fails the outcome attempt begun at `started`, only while it is still the pending one.
void fail_attempt(database::Pool& pool, std::string_view meeting_id, std::string_view message, const std::optional<database::DateTimeUtc>& started);

// mark_failed, then "outcome-failed" and "retranscription-error" with `message`.
void fail_meeting(const JobEnv& env, database::Pool& pool, std::string_view meeting_id, std::string_view message,
                  const std::optional<database::DateTimeUtc>& started);

}  // namespace brisel_core::cloud::jobs
