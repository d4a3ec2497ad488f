#include "cloud/job_start.h"

#include "audio_files/audio_files.h"
#include "cloud/job_follow.h"
#include "cloud/job_run.h"
#include "cloud/job_task.h"
#include "cloud/pending.h"
#include "database/repositories/summary.h"
#include "log/log.h"
#include "partial/coverage.h"
#include "text/unicode.h"

namespace brisel_core::cloud::jobs {
namespace {

constexpr std::string_view kNoAudio = "This session has no saved audio.";

using database::repositories::summary::SummaryProcessesRepository;

void spawn_job_task(const JobEnv& env, FlightGuard claim, JobTask task) {
  if (!env.outcome.host) {
    log::error(kTarget, "Cannot run the cloud job of {}: no worker to run it on", task.meeting_id);
    return;
  }
  // The worker takes a copyable task; the claim rides in a shared box and is let go with it.
  auto held = std::make_shared<FlightGuard>(std::move(claim));
  env.outcome.host->spawn_blocking([held, task = std::move(task)] { run_job_task(std::move(*held), task); });
}

}  // namespace

std::expected<bool, std::string> start_job(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id,
                                           const JobLanguages& languages) {
  auto processor = env.processor(pool);
  if (!processor) return std::unexpected(std::string("Brisel Cloud is not connected."));
  auto coverage = partial::load_coverage(*pool, meeting_id);
  if (!coverage) return std::unexpected(coverage.error());
  if (!coverage->folder_path) return std::unexpected(std::string(kNoAudio));
  const std::filesystem::path folder = *coverage->folder_path;
  auto audio = audio_files::find_audio_file(folder);
  if (!audio) return std::unexpected(std::string(kNoAudio));

  // The claim comes before any write: a second start while this one holds it changes nothing.
  auto claim = FlightGuard::begin(meeting_id);
  if (!claim) return false;
  const database::DateTimeUtc started = database::now_utc();
  if (auto reset = SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, started); !reset) {
    return std::unexpected("Could not start the outcome: " + reset.error().display());
  }
  (void)store_reason(*pool, meeting_id, std::nullopt);

  if (auto row = pending::get(*pool, meeting_id); row && row->job_id) {
    // The recording reached the service in an earlier attempt: follow that job, upload nothing.
    pending::set_started_at(*pool, meeting_id, started);
    spawn_attach_loop(env, pool, std::string(meeting_id), *row->job_id, std::move(*claim), started);
    return true;
  }
  if (auto written = pending::begin(*pool, meeting_id, text::replace_invalid_utf8(audio->string()), started); !written) {
    return std::unexpected("Could not start the job: " + written.error().display());
  }
  spawn_job_task(env, std::move(*claim),
                 JobTask{.env = env,
                         .pool = pool,
                         .processor = std::move(processor),
                         .meeting_id = std::string(meeting_id),
                         .folder = folder,
                         .audio = *audio,
                         .language = languages.transcription,
                         .summary_language = languages.summary,
                         .covered_from = coverage->covered_until.value_or(0),
                         .started = started,
                         .clock = env.clock});
  return true;
}

bool should_start_after_save(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id) {
  if (is_in_flight(meeting_id) || !env.processor(pool)) return false;
  auto coverage = partial::load_coverage(*pool, meeting_id);
  return coverage && coverage->folder_path && coverage->partial;
}

void cancel_job(const JobEnv& env, const std::shared_ptr<database::Pool>& pool, std::string_view meeting_id) {
  // A job running here sees its flag within moments and records the cancel itself. No
  // background-transfer service exists here, so there is no transfer of its row to stop.
  if (request_cancel(meeting_id)) return;
  auto row = pending::get(*pool, meeting_id);
  if (!row) return;
  if (auto processor = env.processor(pool)) {
    cancel_cleanup(*processor, *pool, meeting_id);
  } else {
    pending::clear(*pool, meeting_id);
    sync_background_poll(*pool);
  }
  fail_meeting(env, *pool, meeting_id, failure_reason(processing::CloudError::cancelled()), row->started_at);
}

}  // namespace brisel_core::cloud::jobs
