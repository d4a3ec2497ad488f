// The speaker-separation job of one saved meeting: who spoke when, written as the speaker of every
// transcript line, with progress events, the meeting's diarization status, a final event and the
// one-time "transcription.completed" webhook.
//
// What must stay true: one job at a time in an application. Its in-progress flag
// (separation_runs) is set by the one starter the
// compare-and-swap admits and cleared by that job as its very last step (after the final event
// and the webhook), or by the task when it is dropped before the job begins. A meeting saved
// while a job runs waits in the queue (queue.h); each job's task starts the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/diarization/clustering.h"
#include "audio/diarization/models.h"
#include "audio/transcription/vad.h"

namespace brisel_core::database {
class Pool;
namespace models {
struct MeetingModel;
}
}  // namespace brisel_core::database

namespace app_lib::shell {
class AppHandle;
}
namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::diarization {

// The application's separation flag: true from the moment a job is accepted until it has finished
// its last step. Shared, so that a task let go after the application's end still lets go of it.
struct SeparationRuns {
  std::atomic<bool> in_progress{false};
};
std::shared_ptr<SeparationRuns> separation_runs(shell::AppHandle& app);

inline constexpr std::string_view kAlreadyRunning = "Diarization already in progress for another meeting";
// What run_diarization answers when the application's end stopped it: nothing was written, and
// the meeting's status stays "running" for the next start.
inline constexpr std::string_view kEndedWithTheApplication = "The speaker separation was stopped because the application ended";

// What the job calls out to. Each member defaults to the application's own; tests replace them.
// Replacing is not thread-safe against a running job.
struct JobSeams {
  ClusteringEngines engines = sherpa_engines();
  vad::SpeechDetectorFactory make_detector = vad::silero_detector_factory();
  // Sends the one-time "transcription.completed" webhook.
  std::function<void(brisel_core::database::Pool&, std::string_view meeting_id, std::string_view status)> dispatch_webhook;
};
JobSeams& job_seams();
// Puts back the application's own seams.
void reset_job_seams();

// Admits one job and starts it in the background; refuses with kAlreadyRunning while one runs.
// Does not wait for the job. When the job has ended, the next queued meeting starts. `asker` is
// the user for the pages' command: their job may fetch a model from a host whose file was
// refused before.
std::expected<void, std::string> start_diarization(shell::AppHandle& app, std::string meeting_id, Asker asker = Asker::Program);

// Puts the meeting in the queue and starts the first queued meeting unless a job runs: the
// meeting is separated now or when the jobs before it have ended, also after a restart. Its
// diarization status is left as it is until its job begins. Fails only as start_diarization does,
// when the queue cannot be written and no job can start either.
std::expected<void, std::string> queue_diarization(shell::AppHandle& app, std::string meeting_id);

// Starts the meeting queued first, unless a job runs (that job starts it when it ends) or the
// queue is empty. Does not wait.
void start_next_queued(shell::AppHandle& app);

// The job itself, blocking: status "running", the separation, then the outcome's status, event
// and webhook; clears the in-progress flag at its end. Answers the speaker count or the error.
std::expected<std::uint64_t, std::string> run_diarization(shell::AppHandle& app, const std::string& meeting_id, Asker asker = Asker::Program);

struct OnlinePaths {
  std::filesystem::path folder;
  std::filesystem::path mic;
  std::filesystem::path system;
};

// The per-source files of an online meeting (one with a platform, even an empty one) when both
// are still there; otherwise none.
std::optional<OnlinePaths> resolve_online_paths(shell::AppHandle& app, const brisel_core::database::models::MeetingModel& meeting,
                                                const std::filesystem::path& folder_path);

// The meeting folder's own name: none for a root or a path that ends in "..", so that the
// temporary folder is always one level below "tmp_diarization".
std::optional<std::string> folder_name(const std::filesystem::path& folder_path);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::diarization
