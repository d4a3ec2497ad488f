#include "audio/diarization/recovery.h"

#include <nlohmann/json.hpp>


#include "api/session_commands.h"
#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "audio/diarization/queue.h"
#include "database/pool.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker_embeddings.h"
#include "log/log.h"
#include "shell/app_handle.h"
#include "database/state.h"

namespace app_lib::audio::diarization {

namespace {

namespace log = brisel_core::log;
using brisel_core::database::Pool;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker_embeddings::SpeakerEmbeddingsRepository;
using namespace std::chrono_literals;

// 30 days: 30 x 86,400 s = 2,592,000 s.
constexpr std::chrono::seconds kUnnamedSampleAge{2'592'000};
// At most 90 s for the models, then at most 30 min for a running job.
constexpr int kModelChecks = 90;
constexpr auto kModelPause = 1s;
constexpr int kJobChecks = 900;
constexpr auto kJobPause = 2s;

// The reference may point into the options' own clock, so the options must outlive its use.
brisel_core::sync::Clock& clock_of(const RecoveryOptions& options) {
  return options.clock ? *options.clock : *brisel_core::sync::system_clock();
}

std::expected<void, std::string> start_job(shell::AppHandle& app, std::string meeting_id, const RecoveryOptions& options) {
  return options.start ? options.start(app, std::move(meeting_id)) : start_diarization(app, std::move(meeting_id));
}

// A writer given in the options is used before the application state is looked up, so it works
// without that state.
std::expected<void, std::string> write_outcome(shell::AppHandle& app, const std::string& meeting_id, const RecoveryOptions& options) {
  if (options.write_outcome) return options.write_outcome(app, meeting_id);
  auto state = app.state().get<state::AppState>();
  if (!state) return std::unexpected(std::string("App state not available"));
  auto written = api::session_commands::api_write_outcome(app, *state, meeting_id, std::nullopt);
  if (!written) return std::unexpected(written.error());
  return {};
}

void purge_unnamed_voices(Pool& pool) {
  if (auto purged = SpeakerEmbeddingsRepository::purge_unnamed(pool, kUnnamedSampleAge); !purged) {
    log::warn(kTarget, "Could not purge unnamed voice samples at launch: {}", purged.error().display());
  }
}

// Every wait of the recovery ends at the application's end, which then gives up what is left: the
// next start resumes it.
bool models_ready_within_limit(shell::AppHandle& app, brisel_core::sync::Clock& clock) {
  for (int slept = 0; !models_ready(app).load(std::memory_order_seq_cst); ++slept) {
    if (slept == kModelChecks) return false;
    if (!clock.sleep_for(kModelPause, app.ending().get())) return false;
  }
  return true;
}

// The meetings the previous run left queued start once the models are there, one after another.
// Without models they are treated as a meeting saved without them: "unavailable", webhook sent.
void resume_queue(shell::AppHandle& app, Pool& pool, const RecoveryOptions& options) {
  auto waiting = queue::list(pool);
  if (!waiting) {
    log::error(kTarget, "Could not read the speaker separation queue: {}", waiting.error().display());
    return;
  }
  if (waiting->empty()) return;
  if (models_ready_within_limit(app, clock_of(options))) {
    log::info(kTarget, "Resuming {} queued speaker separation(s)", waiting->size());
    start_next_queued(app);
    return;
  }
  // Ended while waiting for the models: the queue stays for the next start.
  if (app.ending()->is_cancelled()) return;
  for (const auto& meeting_id : *waiting) {
    if (auto gone = queue::remove(pool, meeting_id); !gone) continue;
    if (auto set = MeetingsRepository::set_diarization_status(pool, meeting_id, "unavailable"); !set) {
      log::error(kTarget, "Failed to set diarization_status = unavailable for meeting {}: {}", meeting_id, set.error().display());
    }
    job_seams().dispatch_webhook(pool, meeting_id, "unavailable");
  }
}

void rewrite_outcomes(shell::AppHandle& app, const std::vector<std::string>& interrupted, const RecoveryOptions& options) {
  auto& clock = clock_of(options);
  for (const auto& meeting_id : interrupted) {
    while (separation_runs(app)->in_progress.load(std::memory_order_seq_cst)) {
      if (!clock.sleep_for(kJobPause, app.ending().get())) return;
    }
    if (app.ending()->is_cancelled()) return;
    log::info(kTarget, "Writing the outcome again for {} (interrupted by the app closing)", meeting_id);
    if (auto written = write_outcome(app, meeting_id, options); !written) {
      log::warn(kTarget, "Could not resume the outcome for {}: {}", meeting_id, written.error());
    }
  }
}

}  // namespace

std::vector<std::string> reconcile_stale_diarization_on_startup(shell::AppHandle& app, Pool& pool) {
  bool expected = false;
  auto& in_progress = separation_runs(app)->in_progress;
  if (!in_progress.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    log::warn(kTarget, "Skipping startup diarization sweep: a diarization job is already in progress");
    return {};
  }
  auto swept = MeetingsRepository::sweep_stale_diarization_status(pool);
  in_progress.store(false, std::memory_order_seq_cst);
  if (!swept) {
    log::error(kTarget, "Failed to sweep stale diarization_status: {}", swept.error().display());
    return {};
  }
  if (!swept->empty()) log::info(kTarget, "Reconciled {} meeting(s) with stale diarization_status on startup", swept->size());
  return std::move(*swept);
}

bool resume_after_restart(shell::AppHandle& app, const std::string& meeting_id, const RecoveryOptions& options) {
  auto& clock = clock_of(options);
  if (!models_ready_within_limit(app, clock)) return false;
  // After the last pause the meeting gives up without looking again.
  for (int slept = 0; separation_runs(app)->in_progress.load(std::memory_order_seq_cst);) {
    if (!clock.sleep_for(kJobPause, app.ending().get())) return false;
    if (++slept == kJobChecks) return false;
  }
  if (!start_job(app, meeting_id, options)) return false;
  log::info(kTarget, "Resumed diarization for {}", meeting_id);
  return true;
}

namespace {

// The meetings whose work a child was doing when the previous run ended. The models never run in
// this process, so a quit, a kill or a crash of the program cut that work off and says nothing of
// the models: the meetings are resumed with the others, their models kept.
void say_what_the_last_run_cut_off(shell::AppHandle& app) {
  auto folder = diarization_models_dir(app);
  if (!folder) return;
  for (const auto& meeting_id : take_loading_marker(*folder)) {
    log::info(kTarget, "The last run ended while the speaker separation of meeting {} was under way; it is resumed with its models", meeting_id);
  }
}

}  // namespace

void startup_recovery(shell::AppHandle& app, std::shared_ptr<Pool> pool, std::vector<std::string> interrupted, const RecoveryOptions& options) {
  purge_unnamed_voices(*pool);
  say_what_the_last_run_cut_off(app);
  for (const auto& meeting_id : reconcile_stale_diarization_on_startup(app, *pool)) {
    if (app.ending()->is_cancelled()) return;
    if (!resume_after_restart(app, meeting_id, options) && !app.ending()->is_cancelled()) job_seams().dispatch_webhook(*pool, meeting_id, "failed");
  }
  if (app.ending()->is_cancelled()) return;
  resume_queue(app, *pool, options);
  rewrite_outcomes(app, interrupted, options);
}

}  // namespace app_lib::audio::diarization
