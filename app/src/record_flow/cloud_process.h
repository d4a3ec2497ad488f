// The hand-over between the shell and the cloud job queue: the application's job hooks and their
// start-up install, the starts of a meeting just saved, the resume pass with the shell's
// environment, and the cancel and resume commands.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/jobs.h"
#include "cloud/resume.h"
#include "database/pool.h"
#include "shell/app_handle.h"

namespace app_lib::state {
struct AppState;
}
namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::record_flow::cloud_process {

// Sends the one-time "transcription.completed" webhook of a meeting whose transcript a cloud job
// stored (with the speakers of its lines: the status is "completed"). The claim and the payload
// are the dispatcher's, so a meeting is sent once whichever road comes first.
class ShellJobHooks final : public brisel_core::cloud::jobs::JobHooks {
 public:
  void transcription_completed(std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id) override;
};

// Installs the application's job hooks and the language source into the cloud client.
void install();

// The environment of a cloud job of this application.
brisel_core::cloud::jobs::JobEnv job_env(shell::AppHandle& app);

// Runs one pass over the pending cloud jobs; zeros while the database is not open.
brisel_core::cloud::jobs::ResumeReport resume_pending(shell::AppHandle& app);

// Asks Brisel Cloud to delete the jobs of deleted meetings still kept (see
// `jobs::send_kept_deletions`); nothing while the database is closed or the service not connected.
// A deletion given up is told to the user. Blocks: call it on a worker. Never runs beside the
// background task's pass, so no job is asked twice at once.
void send_kept_deletions(shell::AppHandle& app);

// The same by the application's one background task, which sends them one at a time: started now
// when it is not running, else its next pass takes this request. Returns at once, so a command
// that removes meetings answers without waiting for the service.
void send_kept_deletions_later(shell::AppHandle& app);

// Ends the background task at the program's end: a request in flight is cut off and its deletion
// stays kept for the next start; nothing is sent from then on.
void stop_sending_kept_deletions(shell::AppHandle& app);

// Whether saving the meeting should start its cloud job (see `jobs::should_start_after_save`).
bool should_start_after_save(shell::AppHandle& app, brisel_core::database::Pool& pool, std::string_view meeting_id);
// Starts the cloud job of a meeting just saved, with its summary language.
std::expected<void, std::string> start_job_after_save(shell::AppHandle& app, state::AppState& state, std::string_view meeting_id,
                                                      const std::optional<std::string>& summary_language);

// api_cloud_cancel_job {meetingId} and api_cloud_resume_pending.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::record_flow::cloud_process
