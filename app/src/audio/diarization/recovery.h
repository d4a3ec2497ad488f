// Once per launch, after the database is open: forget the voice data of speakers never named,
// fail the separations the previous run left "running" and run them again, then write again the
// outcomes the previous run left unwritten. Nothing here reports to the pages except through the
// jobs it starts.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/clock.h"

namespace brisel_core::database {
class Pool;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::diarization {

// What the recovery waits on and calls; the defaults are the application's own.
struct RecoveryOptions {
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the process-wide clock
  // Starts one job (start_diarization when empty).
  std::function<std::expected<void, std::string>(shell::AppHandle&, std::string)> start;
  // Writes one meeting's outcome again (the outcome command when empty).
  std::function<std::expected<void, std::string>(shell::AppHandle&, const std::string&)> write_outcome;
};

// Turns every "running" separation into "failed" and answers those meetings, unless a job already
// runs (then nothing is swept and the list is empty). Holds the application's in-progress flag
// meanwhile.
std::vector<std::string> reconcile_stale_diarization_on_startup(shell::AppHandle& app, brisel_core::database::Pool& pool);

// Waits up to 90 s for the models and then up to 30 min for a running job, and starts the
// meeting's separation; true when a job was started. Blocks.
bool resume_after_restart(shell::AppHandle& app, const std::string& meeting_id, const RecoveryOptions& options = {});

// The whole launch task: purge, sweep, resume each swept meeting in turn (one that is not resumed
// gets its webhook with "failed"), start the meetings left queued (or, when the models do not
// come within 90 s, mark them "unavailable" and send their webhook), then each interrupted
// outcome once no job runs. Blocks; the application's end ends every wait and gives up what is
// left, sending nothing, for the next start to resume.
void startup_recovery(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::vector<std::string> interrupted,
                      const RecoveryOptions& options = {});

}  // namespace app_lib::audio::diarization
