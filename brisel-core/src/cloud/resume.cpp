#include "cloud/resume.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "cloud/job_follow.h"
#include "cloud/job_run.h"
#include "cloud/pending.h"
#include "cloud/seams.h"
#include "database/repositories/summary.h"
#include "log/log.h"

namespace brisel_core::cloud::jobs {
namespace {

using database::repositories::summary::SummaryProcessesRepository;
using Kind = SettleAnswer::Kind;

// True while a pass runs.
std::atomic<bool> RESUMING{false};

// Clears RESUMING however the pass ends.
struct ResumingGuard {
  ResumingGuard() = default;
  ResumingGuard(const ResumingGuard&) = delete;
  ResumingGuard& operator=(const ResumingGuard&) = delete;
  ~ResumingGuard() { RESUMING.store(false); }
};

enum class Adoption { NotFound };

// What became of an upload that never gave a job id. Only a platform's background-upload service
// could have carried it on, and none exists here, so every such upload was interrupted.
Adoption adopt_upload(const pending::Pending& row) {
  if (!row.audio_path || !seams::background_uploads()) return Adoption::NotFound;
  return Adoption::NotFound;
}

}  // namespace

void to_json(nlohmann::json& out, const ResumeReport& report) {
  out = {{"pending", report.pending}, {"finished", report.finished}, {"failed", report.failed}, {"stillRunning", report.still_running}};
}

ResumeReport resume_pending(const std::shared_ptr<database::Pool>& pool, const JobEnv& env) {
  ResumeReport report;
  if (RESUMING.exchange(true)) return report;
  const ResumingGuard guard;

  const auto clock = env.clock_or_system();
  const std::vector<pending::Pending> rows = pending::list(*pool);
  report.pending = rows.size();
  for (const pending::Pending& row : rows) {
    const std::string& meeting_id = row.meeting_id;
    if (is_in_flight(meeting_id)) continue;
    // Measured from the row's creation, before and without any contact with the service.
    if (age_hours(row.created_at, clock->wall_now()) >= kGiveUpHours) {
      fail_meeting(env, *pool, meeting_id, kTooOldText, row.started_at);
      pending::clear(*pool, meeting_id);
      ++report.failed;
      continue;
    }
    auto processor = env.processor(pool);
    if (!processor) {
      log::info(kTarget, "Cloud jobs are waiting, but Brisel Cloud is not connected");
      break;
    }
    // A job of the meeting may have started since the test above.
    auto claim = FlightGuard::begin(meeting_id);
    if (!claim) continue;

    if (!row.job_id) {
      switch (adopt_upload(row)) {
        case Adoption::NotFound:
          fail_meeting(env, *pool, meeting_id, kInterruptedText, row.started_at);
          pending::clear(*pool, meeting_id);
          sync_background_poll(*pool);
          ++report.failed;
          continue;
      }
    }
    const std::string& job_id = *row.job_id;
    const SettleAnswer answer = settle_job(*processor, env, pool, meeting_id, job_id, row.started_at, claim->work().token().get());
    switch (answer.kind) {
      case Kind::Running: {
        ++report.still_running;
        // The follow-up's attempt: a failure it records fails this one and no later write-up.
        const database::DateTimeUtc started = database::now_utc();
        (void)SummaryProcessesRepository::create_or_reset_process(*pool, meeting_id, started);
        pending::set_started_at(*pool, meeting_id, started);
        spawn_attach_loop(env, pool, meeting_id, job_id, std::move(*claim), started);
        break;
      }
      case Kind::Finished: ++report.finished; break;
      case Kind::Ended: ++report.failed; break;
      case Kind::Error: log::info(kTarget, "Cloud job {} could not be checked yet: {}", job_id, answer.error->display()); break;
    }
  }
  return report;
}

}  // namespace brisel_core::cloud::jobs
