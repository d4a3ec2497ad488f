#include "cloud/job_task.h"

#include "cloud/pending.h"
#include "log/log.h"

namespace brisel_core::cloud::jobs {
namespace {

// Looks at the flag every `kCancelWatch` of the clock and cancels the token once it is set.
class CancelWatcher {
 public:
  CancelWatcher(sync::Clock& clock, CancelFlag flag, sync::CancelToken& token) : clock_(clock), flag_(std::move(flag)), token_(token) { arm(); }
  ~CancelWatcher() {
    std::shared_ptr<sync::Timer> timer;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    // Waits for a running check, so none outlives the token.
    if (timer) timer->cancel();
  }

 private:
  void arm() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    timer_ = clock_.after(kCancelWatch, [this] { check(); });
  }
  void check() {
    if (flag_->load()) {
      token_.cancel();
      return;
    }
    arm();
  }

  sync::Clock& clock_;
  CancelFlag flag_;
  sync::CancelToken& token_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<sync::Timer> timer_;
};

}  // namespace

void run_job_task(FlightGuard claim, const JobTask& task) {
  auto clock = task.clock ? task.clock : std::shared_ptr<sync::Clock>(sync::system_clock());
  // The claim's own token: an erasure cancels it at once, and the write-back refuses to store
  // anything once it is cancelled.
  sync::CancelToken& cancel = *claim.work().token();
  FinishReport report;
  {
    CancelWatcher watcher(*clock, claim.flag(), cancel);
    report = run(task.env, task.pool, task.processor, task.meeting_id, task.folder, task.audio, task.language, task.summary_language,
                 task.covered_from, claim.flag(), {.clock = clock, .cancel = &cancel, .deleting = [&claim] { return claim.work().deleting(); }});
  }
  if (!report.error) return;

  std::string reason = *report.error;
  const bool outcome_only = report.transcript_saved;
  if (claim.flag()->load()) {
    reason = failure_reason(processing::CloudError::cancelled());
    // The deletion that stopped it sends the job's deletion once it has answered.
    if (claim.work().deleting()) {
      release_later(*task.pool, task.meeting_id);
    } else {
      cancel_cleanup(*task.processor, *task.pool, task.meeting_id);
    }
  }
  if (claim.work().deleting() || meeting_gone(*task.pool, task.meeting_id)) {
    log::info(kTarget, "Cloud processing of {} ended: the meeting was deleted", task.meeting_id);
    return;
  }
  log::warn(kTarget, "Cloud processing of {} failed: {}", task.meeting_id, reason);
  if (!outcome_only) (void)store_reason(*task.pool, task.meeting_id, reason);
  fail_attempt(*task.pool, task.meeting_id, reason, task.started);
  task.env.emit_failed(task.meeting_id, reason);
  if (!outcome_only) emit_retranscription_error(task.env, task.meeting_id, reason);
}

void cancel_cleanup(const processing::CloudProcessor& processor, database::Pool& pool, std::string_view meeting_id) {
  // No background-transfer service exists here, so there is no transfer of the row to stop.
  release(processor, pool, meeting_id);
}

}  // namespace brisel_core::cloud::jobs
