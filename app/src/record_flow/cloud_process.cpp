/*
 * Joins the cloud job functions to the application: the calls here build a job environment from
 * the app handle and pass on the open database pool. Most of the code sends kept deletions,
 * through one KeptDeletionSender held in the app's state. A request either runs a pass on the
 * caller's thread or raises a flag for a background task, which repeats passes until no request is
 * left. The sender's stop token ends both roads.
 */
#include "record_flow/cloud_process.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "cloud/job_run.h"
#include "cloud/job_start.h"
#include "cloud/seams.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "preferences/language_preference.h"
#include "log/log.h"
#include "privacy/notices.h"
#include "database/state.h"
#include "summary/env.h"
#include "webhooks/dispatcher.h"

namespace app_lib::record_flow::cloud_process {
namespace {

namespace jobs = brisel_core::cloud::jobs;
using brisel_core::database::Pool;

void api_cloud_cancel_job(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id) {
  jobs::cancel_job(job_env(app), state->pool(), meeting_id);
}

jobs::ResumeReport api_cloud_resume_pending(shell::AppHandle& app) { return resume_pending(app); }

// The application's sender of kept deletions. A request made while its task runs is taken by the
// task's next pass; every pass, the task's or a caller's own, holds `sending`.
struct KeptDeletionSender {
  // Guards `running` and `wanted` and is held only to read or set them. A pass holds `sending`
  // instead, so asking for a later pass does not wait for the service.
  std::mutex mutex;
  bool running = false;
  bool wanted = false;
  std::mutex sending;
  brisel_core::sync::CancelToken stop;
};

std::shared_ptr<KeptDeletionSender> sender_of(shell::AppHandle& app) {
  if (auto sender = app.state().get<KeptDeletionSender>()) return sender;
  // Of two first callers, the second's registration fails and both take the first's.
  (void)app.state().manage(std::make_shared<KeptDeletionSender>());
  return app.state().get<KeptDeletionSender>();
}

void send_pass(shell::AppHandle& app, KeptDeletionSender& sender) {
  std::lock_guard one_at_a_time(sender.sending);
  // Checked once the lock is held, so a caller that waited behind another pass notices a stop made
  // meanwhile.
  if (sender.stop.is_cancelled()) return;
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return;
  auto pool = state->pool();
  auto processor = job_env(app).processor(pool);
  if (!processor) return;
  // A deletion given up leaves the meeting's recording and transcript at the service: the user is told.
  if (const auto sent = jobs::send_kept_deletions(*processor, *pool, &sender.stop); sent.given_up > 0) {
    privacy::notices::add(app, privacy::notices::kCloudDeletionGivenUp, sent.given_up);
  }
}

void run_sender(shell::AppHandle& app, const std::shared_ptr<KeptDeletionSender>& sender) {
  for (;;) {
    {
      std::lock_guard lock(sender->mutex);
      // Finding no request and clearing `running` happen under one lock. A new request therefore
      // either comes earlier and is seen here, or comes later, finds `running` false and starts a
      // new task.
      if (!sender->wanted || sender->stop.is_cancelled()) {
        sender->running = false;
        return;
      }
      // Cleared before the pass, so a request arriving during it survives and brings another pass.
      // Three requests during one pass bring one more, not three.
      sender->wanted = false;
    }
    send_pass(app, *sender);
  }
}

}  // namespace

void ShellJobHooks::transcription_completed(std::shared_ptr<Pool> pool, std::string meeting_id) {
  webhooks::dispatch_transcription_completed_webhook(*pool, meeting_id, "completed");
}

void install() {
  jobs::set_job_hooks(std::make_shared<ShellJobHooks>());
  // Installs a function, not a value, so the preference is read at each call.
  brisel_core::cloud::seams::set_language_preference([] { return std::optional<std::string>(get_language_preference_internal()); });
}

jobs::JobEnv job_env(shell::AppHandle& app) { return jobs::JobEnv(summary::env::outcome_env(app)); }

jobs::ResumeReport resume_pending(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  if (!state) return {};
  return jobs::resume_pending(state->pool(), job_env(app));
}

void send_kept_deletions(shell::AppHandle& app) { send_pass(app, *sender_of(app)); }

void send_kept_deletions_later(shell::AppHandle& app) {
  auto sender = sender_of(app);
  {
    std::lock_guard lock(sender->mutex);
    if (sender->stop.is_cancelled()) return;
    sender->wanted = true;
    if (sender->running) return;
    // Set before the lock is released, or a second caller could start another task before this one
    // is spawned.
    sender->running = true;
  }
  if (!app.link().spawn_blocking([sender](shell::AppHandle& a) { run_sender(a, sender); })) {
    std::lock_guard lock(sender->mutex);
    // Without this, later requests would return early in the belief that a task runs. `wanted`
    // stays set.
    sender->running = false;
  }
}

void stop_sending_kept_deletions(shell::AppHandle& app) {
  if (auto sender = app.state().get<KeptDeletionSender>()) sender->stop.cancel();
}

bool should_start_after_save(shell::AppHandle& app, Pool& pool, std::string_view meeting_id) {
  // The pool must already be owned by a shared_ptr; otherwise shared_from_this throws.
  return jobs::should_start_after_save(job_env(app), pool.shared_from_this(), meeting_id);
}

std::expected<void, std::string> start_job_after_save(shell::AppHandle& app, state::AppState& state, std::string_view meeting_id,
                                                      const std::optional<std::string>& summary_language) {
  // Only the summary language is passed on; the transcription language is left unset.
  auto started = jobs::start_job(job_env(app), state.pool(), meeting_id, {.transcription = std::nullopt, .summary = summary_language});
  if (!started) return std::unexpected(started.error());
  return {};
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_cloud_cancel_job", Mode::Async, Area::Cloud, api_cloud_cancel_job, "meetingId"));
  table.add(ipc::command("api_cloud_resume_pending", Mode::Async, Area::Cloud, api_cloud_resume_pending));
}

}  // namespace app_lib::record_flow::cloud_process
