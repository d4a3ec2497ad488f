#include "audio/recording/recording_stop.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <thread>

#include "audio/recording/checkpoint_recovery.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/save_wait.h"
#include "audio/recording/transcription_drain.h"
#include "api/transcript_config.h"
#include "database/date_time.h"
#include "database/repositories/setting.h"
#include "dictation/commands.h"
#include "log/log.h"
#include "platform/allocator.h"
#include "parakeet_engine/parakeet_engine.h"
#include "recording_session/recording_session.h"
#include "recording_session/stop_hand_over.h"
#include "database/state.h"
#include "tolmar_engine/engine.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "tray/desktop.h"
#include "whisper_engine/commands.h"

namespace app_lib::audio::recording_stop {
namespace {

namespace rc = recording_commands;
using recording_manager::RecordingManager;
using Manager = std::shared_ptr<RecordingManager>;
using namespace std::chrono_literals;
using rc::kTarget;

void emit_progress(shell::AppHandle& app, const char* stage, const char* message, int progress) {
  try {
    app.emit("recording-shutdown-progress", nlohmann::json{{"stage", stage}, {"message", message}, {"progress", progress}});
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "Shutdown progress not sent: {}", e.what());
  }
}

// Runs `work` on the blocking pool and waits for it at most `limit`; none when the time ran out
// (the work goes on alone and its result is dropped). `work` must own what it uses.
template <typename T>
std::optional<T> run_bounded(shell::AppHandle& app, brisel_core::sync::Clock& clock, std::chrono::milliseconds limit, std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.runtime().spawn_blocking([promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!wait_for_task(clock, future, limit)) return std::nullopt;
  return future.get();
}

// What the stop keeps of the recording state for the analytics when it stops the streams, before
// the state is cleaned.
struct RecordingFigures {
  std::uint64_t chunks_processed = 0;
  bool had_fatal_error = false;
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
};

std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

// The stop's first work on the audio, before the transcription drains: the capture stops and the
// pipeline hands over everything it holds at once.
RecordingFigures stop_streams_and_force_flush(shell::AppHandle& app, const StopSeams& seams, const Manager& manager) {
  RecordingFigures figures;
  auto state = manager->recording_state();
  const auto total = state->get_recording_duration();
  const auto active = state->get_active_recording_duration();
  if (total && active) manager->duration_snapshot = recording_manager::DurationSnapshot{*total, *active, std::max(0.0, *total - *active)};
  figures.chunks_processed = state->get_stats().chunks_processed;
  figures.had_fatal_error = state->has_fatal_error();
  if (auto mic = state->get_microphone_device()) figures.microphone = mic->name;
  if (auto system = state->get_system_device()) figures.system_audio = system->name;

  manager->saver().set_stopped_at_if_absent(now_rfc3339());

  // The captures hand on what their converters still hold while the recording takes audio;
  // after stop_recording it would have nowhere to go.
  manager->stream_manager().finish_captures();
  state->stop_recording();
  manager->stream_manager().stop_streams();
  if (auto* monitor = manager->device_monitor(); monitor && !monitor->stop_monitoring(seams.limits.monitor_end)) {
    brisel_core::log::warn(kTarget, "Device monitor did not stop within {} ms, continuing shutdown", seams.limits.monitor_end.count());
  }

  // The flush and the pipeline's end run apart, so a pipeline that never ends cannot hold the
  // save back; the manager stays alive for as long as that work runs.
  auto flushed = run_bounded<bool>(app, *seams.clock, seams.limits.pipeline_end, [manager] {
    manager->pipeline_manager().force_flush_and_stop();
    return true;
  });
  if (!flushed) brisel_core::log::warn(kTarget, "Pipeline task did not end within {} ms, continuing shutdown", seams.limits.pipeline_end.count());

  if (auto writers = manager->take_transient_writers()) {
    auto finish = [&](recording_manager::WriterTask& task, const char* which) {
      if (!wait_for_task(*seams.clock, task, seams.limits.writer_end)) {
        brisel_core::log::warn(kTarget, "Transient {} writer did not finish within {} ms, continuing shutdown", which, seams.limits.writer_end.count());
        return;
      }
      try {
        if (auto done = task.get(); !done) brisel_core::log::warn(kTarget, "Transient {} writer failed: {}", which, done.error());
      } catch (const std::exception& e) {
        brisel_core::log::warn(kTarget, "Transient {} writer task panicked: {}", which, e.what());
      }
    };
    finish(writers->first, "mic-only");
    finish(writers->second, "system-only");
  }
  state->cleanup();
  return figures;
}

void add_tail_segments(rc::RecordingArea& area, const Manager& manager) {
  std::vector<recording_saver::LiveTranscriptSegment> tail;
  {
    std::lock_guard lock(area.tail.mutex);
    tail = std::exchange(area.tail.segments, {});
  }
  if (!manager) {
    if (!tail.empty()) brisel_core::log::warn(kTarget, "Dropping {} transcript segment(s) that arrived while stopping: no recording manager", tail.size());
    return;
  }
  const std::size_t count = tail.size();
  for (auto& line : tail) manager->saver().add_transcript_segment(std::move(line));
  brisel_core::log::info(kTarget, "Added {} transcript segment(s) that arrived while stopping", count);
}

std::optional<TranscriptConfig> read_transcript_config(shell::AppHandle& app, const StopSeams& seams) {
  auto read = run_bounded<std::expected<TranscriptConfig, std::string>>(app, *seams.clock, seams.limits.config_read,
                                                                        [&app, get = seams.transcript_config] { return get(app); });
  if (!read) {
    brisel_core::log::warn(kTarget, "⏱️ Transcript config timeout ({}s), continuing shutdown", seams.limits.config_read.count() / 1000);
    return std::nullopt;
  }
  if (!*read) {
    brisel_core::log::warn(kTarget, "⚠️ Failed to get transcript config: {}", read->error());
    return std::nullopt;
  }
  return **read;
}

void unload_engine(const char* name, const std::optional<EngineControl>& engine) {
  if (!engine) {
    brisel_core::log::warn(kTarget, "⚠️ No {} engine found to unload model", name);
    return;
  }
  const auto model = engine->current_model();
  const bool unloaded = engine->unload_model();
  if (model && unloaded) {
    brisel_core::log::info(kTarget, "✅ {} model '{}' unloaded successfully", name, *model);
  } else if (model) {
    brisel_core::log::warn(kTarget, "⚠️ Failed to unload {} model '{}'", name, *model);
  } else if (unloaded) {
    brisel_core::log::info(kTarget, "✅ {} model unloaded successfully", name);
  } else {
    brisel_core::log::info(kTarget, "ℹ️ No {} model was loaded - nothing to unload", name);
  }
}

// Once the transcription has drained, the speech model's memory goes back at once, before the
// analytics and the save.
void unload_transcription_engine(shell::AppHandle& app, const StopSeams& seams) {
  const auto config = read_transcript_config(app, seams);
  if (seams.is_dictation_active(app)) {
    brisel_core::log::info(kTarget, "Skipping transcription model unload after meeting stop: dictation session in progress");
    return;
  }
  const std::string provider = config ? config->provider : std::string();
  if (provider == "tolmar") {
    // Through the link: an unload past its bound never reaches an application that has ended.
    auto done = run_bounded<bool>(app, *seams.clock, seams.limits.config_read, [unload = seams.unload_tolmar, link = app.link()] {
      (void)link.run([&](shell::AppHandle& running) { unload(running); });
      return true;
    });
    if (!done) brisel_core::log::warn(kTarget, "Tolmar model unload still running, continuing shutdown");
  } else if (provider == "parakeet") {
    unload_engine("Parakeet", seams.parakeet_engine(app));
  } else {
    unload_engine("Whisper", seams.whisper_engine(app));
  }
}

// The meeting's figures for usage analytics, sent once the model is unloaded and before the save.
// Every read is bounded like the rest of the stop: a hung configuration read must not keep the
// save from happening.
void report_meeting_end(shell::AppHandle& app, const StopSeams& seams, const Manager& manager, const RecordingFigures& figures) {
  analytics::MeetingEnded meeting;
  if (manager->duration_snapshot) {
    meeting.total_duration_seconds = manager->duration_snapshot->total;
    meeting.active_duration_seconds = manager->duration_snapshot->active;
    meeting.pause_duration_seconds = manager->duration_snapshot->paused;
  }
  meeting.chunks_processed = figures.chunks_processed;
  meeting.had_fatal_error = figures.had_fatal_error;
  meeting.transcript_segments_count = manager->saver().get_transcript_segments().size();

  const auto transcript = read_transcript_config(app, seams);
  meeting.transcription_provider = transcript ? transcript->provider : "unknown";
  meeting.transcription_model = transcript ? transcript->model : "unknown";
  auto summary = run_bounded<std::expected<std::optional<ModelConfig>, std::string>>(app, *seams.clock, seams.limits.config_read,
                                                                                    [&app, get = seams.model_config] { return get(app); });
  if (summary && *summary && **summary) {
    meeting.summary_provider = (***summary).provider;
    meeting.summary_model = (***summary).model;
  } else {
    meeting.summary_provider = "unknown";
    meeting.summary_model = "unknown";
  }
  meeting.microphone_device_type = figures.microphone ? rc::classify_device_type(*figures.microphone) : "Unknown";
  meeting.system_audio_device_type = figures.system_audio ? rc::classify_device_type(*figures.system_audio) : "Unknown";

  if (auto tracked = seams.track_meeting_ended(app, meeting); !tracked) brisel_core::log::warn(kTarget, "⚠️ Failed to track analytics: {}", tracked.error());
}

// What the stop info says of the recording itself.
struct SavedRecording {
  std::optional<std::string> folder;
  // The recording's identity, by which the page's save names it (never by the folder's name).
  std::optional<std::string> recording;
  std::optional<std::string> meeting_name;
  std::optional<std::string> platform;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  // Why the recording's files are not complete; none when the save went through.
  std::optional<std::string> save_error;
  // The transcript lines the stop ended with, as get_transcript_history gives them, handed over
  // with the stop; and whether the stop kept the take at all (not when its audio waited for a
  // consent that never came: then nothing of it may be saved).
  nlohmann::json lines = nlohmann::json::array();
  bool kept = true;
  // The marks that keep other copies off the recording's folders, until the page has saved it.
  std::shared_ptr<void> marks;
};

// The meeting's end as its start plus the time it was recorded, measured on the monotonic clock
// (pauses left out): the calendar clock may have jumped while it ran, and its length shown later
// is the difference of the two. Nothing when either is unknown.
std::optional<std::string> measured_end(const std::optional<std::string>& started_at, std::optional<double> active_seconds) {
  if (!started_at || !active_seconds || !(*active_seconds >= 0)) return std::nullopt;
  const auto start = brisel_core::database::parse_rfc3339(*started_at);
  if (!start) return std::nullopt;
  return brisel_core::database::to_db_text(*start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*active_seconds)));
}

// The stop's last step, saving the recording's files. The save runs apart and is waited for at
// most the save limit; past it, its FFmpeg is killed so that nothing half-written is left in the
// checkpoints' way, and they stay for the recovery.
SavedRecording save(shell::AppHandle& app, const StopSeams& seams, Manager manager) {
  SavedRecording saved;
  auto& saver = manager->saver();
  saved.meeting_name = saver.meeting_name();
  saved.platform = saver.platform();
  if (auto metadata = saver.metadata()) saved.started_at = metadata->created_at;
  // Taken before the save, which empties the saver's lines once they are in their file.
  saved.lines = nlohmann::json::parse(recording_saver::transcript_history_json(saver.get_transcript_segments()));

  auto outcome = run_bounded<std::expected<void, std::string>>(app, *seams.clock, seams.limits.save,
                                                               [&app, manager] {
                                                                 auto result = save_recording_only(app, *manager);
                                                                 // Only now, also after the stop gave up on it, may the
                                                                 // recovery commands touch the folder.
                                                                 incremental_saver::set_folder_being_saved(app, std::nullopt);
                                                                 return result;
                                                               });
  if (!outcome) {
    brisel_core::log::warn(kTarget, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown");
    saver.cancel_ffmpeg();
    saved.save_error = "The recording could not be saved in time; its audio checkpoints were kept for recovery";
  } else if (!*outcome) {
    brisel_core::log::warn(kTarget, "⚠️ Error during recording cleanup (transcripts preserved): {}", outcome->error());
    saved.save_error = outcome->error();
  } else {
    brisel_core::log::info(kTarget, "✅ Recording data saved successfully during cleanup");
  }
  // The folder as the saver holds it once the save is over: the last checkpoint and the join look
  // where the folder is, so a rename or move up to then is followed, and the page and the row name
  // where the meeting's files now are.
  // Looking for it gives a folder renamed to a name that cannot be stored a name that can; where
  // no rename could be made, nothing names it rather than a lossy text naming no folder.
  if (auto folder = saver.meeting_folder()) {
    saved.recording = saver.recording();
    const auto of_record = saved.recording ? recording_places::folder_of_recording(*saved.recording) : std::nullopt;
    const std::filesystem::path where = of_record.value_or(*folder);
    if (auto text = brisel_core::text::path_to_text(where)) {
      saved.folder = std::move(*text);
    } else {
      brisel_core::log::error(kTarget, "The meeting's folder cannot be named in the library: {}", text.error());
      saved.save_error = "The meeting's folder was renamed to a name Brisel cannot store (" + text.error() +
                         "), and it could not be renamed back: its audio stays in the folder, which the meeting does not name";
    }
  }
  if (auto metadata = saver.metadata()) {
    saved.ended_at = measured_end(saved.started_at, metadata->duration_seconds);
    if (!saved.ended_at) saved.ended_at = metadata->completed_at;
  }
  if (auto hold = saver.hold(); hold && hold->state() != persistence_gate::HoldState::Released) {
    saved.kept = false;
    saved.lines = nlohmann::json::array();
  }
  saved.marks = saver.take_live_marks();
  return saved;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return brisel_core::text::replace_invalid_utf8(*text);
}

// Cleared on every way out of the stop.
struct StoppingFlag {
  rc::RunningFlags& running;
  ~StoppingFlag() { running.stopping.store(false); }
};

// A stop that ends before it was handed over (a throw on the way) is let go, so that no page
// waits for it for the rest of the run.
struct HandOver {
  shell::AppHandle& app;
  std::uint64_t stop;
  bool handed = false;
  ~HandOver() {
    if (!handed) recording_session::stop_hand_over::let_go(app, stop);
  }
};

}  // namespace

StopSeams StopSeams::defaults() {
  StopSeams seams;
  seams.clock = brisel_core::sync::system_clock();
  seams.transcript_config = [](shell::AppHandle& app) -> std::expected<TranscriptConfig, std::string> {
    auto state = app.state().get<state::AppState>();
    if (!state) return std::unexpected(std::string("The database is not open yet"));
    auto choice = api::api::transcript_choice(*state);
    if (!choice) return std::unexpected(choice.error());
    return TranscriptConfig{choice->provider, choice->model};
  };
  seams.model_config = [](shell::AppHandle& app) -> std::expected<std::optional<ModelConfig>, std::string> {
    auto state = app.state().get<state::AppState>();
    if (!state) return std::unexpected(std::string("The database is not open yet"));
    auto row = brisel_core::database::repositories::setting::SettingsRepository::get_settings_choice(*state->pool());
    if (!row) return std::unexpected(row.error().display());
    if (!*row) return std::optional<ModelConfig>();
    return std::optional<ModelConfig>(ModelConfig{(*row)->provider, (*row)->model});
  };
  seams.is_dictation_active = [](shell::AppHandle& app) { return dictation::commands::is_dictation_active(app); };
  seams.whisper_engine = [](shell::AppHandle& app) -> std::optional<EngineControl> {
    auto engine = whisper_engine::commands::engine_slot(app).get();
    if (!engine) return std::nullopt;
    return EngineControl{[engine] { return engine->get_current_model(); }, [engine] { return engine->unload_model(); }};
  };
  seams.parakeet_engine = [](shell::AppHandle& app) -> std::optional<EngineControl> {
    auto engine = parakeet_engine::parakeet_engine::engine_slot(app).get();
    if (!engine) return std::nullopt;
    return EngineControl{[engine] { return engine->get_current_model(); }, [engine] { return engine->unload_model(); }};
  };
  seams.unload_tolmar = [](shell::AppHandle& app) { tolmar_engine::engine_of(app)->unload(); };
  seams.track_meeting_ended = [](shell::AppHandle& app, const analytics::MeetingEnded& meeting) { return analytics::track_meeting_ended(app, meeting); };
  return seams;
}

const StopSeams& stop_seams(shell::AppHandle& app) {
  static const StopSeams defaults = StopSeams::defaults();
  if (auto registered = app.state().get<StopSeams>()) return *registered;
  return defaults;
}

std::expected<void, std::string> save_recording_only(shell::AppHandle& app, RecordingManager& manager) {
  brisel_core::log::debug(kTarget, "Saving recording with transcript chunks");
  std::optional<double> active = manager.recording_state()->get_active_recording_duration();
  if (!active && manager.duration_snapshot) active = manager.duration_snapshot->active;
  if (active) {
    brisel_core::log::info(kTarget, "Recording duration: {:.1f}s active", *active);
  } else {
    brisel_core::log::warn(kTarget, "Recording duration unavailable; metadata will fall back to the last transcript segment");
  }
  auto saved = manager.saver().stop_and_save(app, active);
  if (!saved) {
    brisel_core::log::error(kTarget, "Failed to save recording: {}", saved.error());
  } else if (*saved) {
    brisel_core::log::info(kTarget, "Recording saved successfully to: {}", **saved);
  } else {
    brisel_core::log::debug(kTarget, "Recording not saved (auto-save disabled or no audio data)");
  }
  brisel_core::log::debug(kTarget, "Recording save operation completed");
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void keep_running_recording_for_recovery(shell::AppHandle& app) {
  auto& area = rc::recording_area(app);
  std::shared_ptr<recording_saver::RecordingSaver> saver;
  {
    std::lock_guard lock(area.manager.mutex);
    if (area.manager.manager) saver = area.manager.manager->shared_saver();
  }
  if (!saver) return;
  if (auto kept = saver->keep_for_recovery_at_exit(); !kept) {
    brisel_core::log::error(kTarget, "The running recording's last audio could not be kept for the recovery: {}", kept.error());
  }
}

}  // namespace app_lib::audio::recording_stop

namespace app_lib::audio::recording_commands {

std::expected<void, std::string> stop_recording(shell::AppHandle& app, std::string /*save_path: the pages save the meeting themselves*/) {
  namespace rs = recording_stop;
  auto& area = recording_area(app);
  std::lock_guard stop_lock(area.stop_lock);
  if (!area.running->recording.load()) {
    brisel_core::log::info(rs::kTarget, "Recording was not active");
    return {};
  }
  const rs::StopSeams& seams = rs::stop_seams(app);
  rs::emit_progress(app, "stopping_audio", "Stopping audio capture...", 20);
  area.running->stopping.store(true);
  rs::StoppingFlag stopping{*area.running};
  // From here until a meeting is saved from it, the stop is the back end's: pages that end
  // meanwhile find it again when they load.
  namespace hand_over = recording_session::stop_hand_over;
  rs::HandOver handing{app, hand_over::begin(app)};
  {
    std::lock_guard lock(area.tail.mutex);
    area.tail.segments.clear();
  }
  rs::Manager manager;
  {
    std::lock_guard lock(area.manager.mutex);
    manager = std::move(area.manager.manager);
  }
  if (!manager) brisel_core::log::warn(rs::kTarget, "No recording manager found to stop");
  // Out of its slot, the recording's folder must still be kept from the recovery commands.
  if (manager) incremental_saver::set_folder_being_saved(app, manager->saver().meeting_folder());

  rs::RecordingFigures figures;
  if (manager) figures = rs::stop_streams_and_force_flush(app, seams, manager);
  if (manager && manager->duration_snapshot) hand_over::measured(app, handing.stop, manager->duration_snapshot->active);

  rs::emit_progress(app, "processing_transcripts", "Processing remaining transcript chunks...", 40);
  std::optional<std::future<void>> task;
  {
    std::lock_guard lock(area.task.mutex);
    task = std::exchange(area.task.task, std::nullopt);
  }
  transcription_drain::drain(app, std::move(task), seams);
  std::optional<std::uint64_t> listener;
  {
    std::lock_guard lock(area.listener.mutex);
    listener = std::exchange(area.listener.id, std::nullopt);
  }
  if (listener) app.events().unlisten(*listener);
  rs::add_tail_segments(area, manager);

  rs::emit_progress(app, "unloading_model", "Unloading speech recognition model...", 70);
  rs::unload_transcription_engine(app, seams);
  if (manager) rs::report_meeting_end(app, seams, manager, figures);

  rs::emit_progress(app, "finalizing", "Finalizing recording and cleaning up resources...", 90);
  rs::SavedRecording saved;
  if (manager) {
    saved = rs::save(app, seams, std::move(manager));
  } else {
    brisel_core::log::info(rs::kTarget, "ℹ️ No recording manager available for cleanup");
  }
  // Until the page has saved it, the recording is still in progress for an erasure or a wipe.
  save_wait::await_save(app, saved.folder && saved.meeting_name ? saved.folder : std::nullopt, seams.clock, std::move(saved.marks));
  area.running->end();
  // The recording's buffers and the speech model are gone: what the allocator kept of them goes
  // back to the system instead of staying with the program until the next recording.
  platform::release_free_memory();

  const bool both = saved.folder && saved.meeting_name;
  rs::emit_progress(app, "complete", "Recording stopped successfully", 100);
  nlohmann::json info = {
      {"message", "Recording stopped - frontend will save after all transcripts received"},
      {"folder_path", both ? nlohmann::json(*saved.folder) : nlohmann::json(nullptr)},
      {"meeting_name", both ? rs::optional_text(saved.meeting_name) : nlohmann::json(nullptr)},
      {"platform", rs::optional_text(saved.platform)},
      {"started_at", rs::optional_text(saved.started_at)},
      {"ended_at", rs::optional_text(saved.ended_at)},
      {"cloud", area.cloud.exchange(false)},
      // Added: why the recording's files are incomplete (the audio merge failed, or the save was
      // given up), null when they are complete. The checkpoints then stay for recovery.
      {"save_error", rs::optional_text(saved.save_error)},
      // Added: the stop's number, by which a page lets the stop go (recording_session_let_go_stop).
      {"stop_id", std::to_string(handing.stop)},
      // Added: the recording's identity, which the page's save sends back so that the meeting
      // names this recording's folder wherever it is, whatever name the page holds.
      {"recording_id", both && saved.recording ? nlohmann::json(*saved.recording) : nlohmann::json(nullptr)},
  };
  // Before the event: a page that hears it finds the stop ready to finish.
  hand_over::stopped(app, handing.stop, info, std::move(saved.lines), saved.kept);
  handing.handed = true;
  recording_session::stopped_info::set(app, info);
  try {
    app.emit("recording-stopped", info);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  tray::desktop::update_tray_menu(app);
  return {};
}

}  // namespace app_lib::audio::recording_commands
