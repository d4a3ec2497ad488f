#include "audio/diarization/job.h"

#include <nlohmann/json.hpp>

#include "audio/diarization/models.h"
#include "audio/diarization/progress.h"
#include "audio/diarization/queue.h"
#include "audio/diarization/transient_sink.h"
#include "audio_files/audio_files.h"
#include "database/models/meeting.h"
#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "engines/diarization.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "recording/meeting_places.h"
#include "settings/store.h"
#include "shell/app_handle.h"
#include "database/state.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"
#include "webhooks/dispatcher.h"

namespace app_lib::audio::diarization {

std::shared_ptr<SeparationRuns> separation_runs(shell::AppHandle& app) { return app.state().get_or_make<SeparationRuns>(); }

namespace {

namespace fs = std::filesystem;
namespace log = brisel_core::log;
namespace core = brisel_core::engines::diarization;
using brisel_core::database::Pool;
using brisel_core::database::models::MeetingModel;
using brisel_core::database::repositories::meeting::MeetingsRepository;
using brisel_core::database::repositories::speaker::SpeakersRepository;
using brisel_core::sync::meeting_work::Claim;
using brisel_core::sync::meeting_work::Write;

// Why a separation that an erasure or a deletion stopped ends without writing anything.
const std::string kStopped(brisel_core::sync::meeting_work::kStoppedByErasure);

JobSeams application_seams() {
  JobSeams s;
  s.dispatch_webhook = [](Pool& pool, std::string_view id, std::string_view status) {
    webhooks::dispatch_transcription_completed_webhook(pool, id, status);
  };
  return s;
}

JobSeams& seams_slot() {
  static JobSeams seams = application_seams();
  return seams;
}

// Clears the in-progress flag when the job (or its task, dropped before the job began) ends.
class InProgressRelease {
 public:
  explicit InProgressRelease(std::shared_ptr<SeparationRuns> runs) : runs_(std::move(runs)) {}
  InProgressRelease(const InProgressRelease&) = delete;
  InProgressRelease& operator=(const InProgressRelease&) = delete;
  ~InProgressRelease() {
    if (armed_) runs_->in_progress.store(false, std::memory_order_seq_cst);
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<SeparationRuns> runs_;
  bool armed_ = true;
};

// Stops the job's claim when the application's end begins (or at once when it has begun).
class EndWatch {
 public:
  EndWatch(shell::AppHandle& app, const Claim& work)
      : ending_(app.ending()), id_(ending_->on_cancel([token = work.token()] { token->cancel(); })), work_(work) {}
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  ~EndWatch() { ending_->remove_on_cancel(id_); }
  // Whether the application's end, and not an erasure, stopped the job.
  bool ended() const { return ending_->is_cancelled() && !work_.stopped(); }

 private:
  std::shared_ptr<brisel_core::sync::CancelToken> ending_;
  std::uint64_t id_;
  const Claim& work_;
};

void emit_event(shell::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception& e) {
    log::debug(kTarget, "Could not emit {}: {}", name, e.what());
  }
}

bool remember_voices(shell::AppHandle& app) {
  auto data = app.app_data_dir();
  return !data || brisel_core::settings::store::remember_voices(*data);
}

std::expected<std::vector<core::TranscriptLine>, std::string> meeting_lines(Pool& pool, const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to fetch transcripts: " + conn.error().display());
  auto lines = (*conn)->fetch_all<core::TranscriptLine>(
      "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC", {meeting_id},
      [](const brisel_core::database::Row& row) -> brisel_core::database::DbResult<core::TranscriptLine> {
        auto id = row.text("id");
        if (!id) return std::unexpected(id.error());
        auto start = row.optional_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        auto end = row.optional_real("audio_end_time");
        if (!end) return std::unexpected(end.error());
        return core::TranscriptLine{std::move(*id), *start, *end};
      });
  if (!lines) return std::unexpected("Failed to fetch transcripts: " + lines.error().display());
  return std::move(*lines);
}

// The segments of the job and the speaker of each of their clusters.
struct Labelled {
  std::vector<Segment> segments;
  core::ClusterSpeakers speakers;
};

using KnownVoices = std::vector<brisel_core::database::models::Speaker>;

// The microphone is the user's own voice; only the system track is clustered. The temporary
// folder goes with `guard`, whatever the outcome.
std::expected<Labelled, std::string> two_channel(shell::AppHandle& app, Pool& pool, const std::string& meeting_id, const MeetingModel& meeting,
                                                 const OnlinePaths& paths, const ModelPaths& models, const KnownVoices& known, bool remember,
                                                 std::optional<transient_sink::TransientAudioGuard>& guard, const Claim& work) {
  log::info(kTarget, "Online-meeting diarization (platform={}) for meeting {}: splitting mic/system audio",
            meeting.platform ? "Some(\"" + *meeting.platform + "\")" : std::string("None"), meeting_id);
  guard.emplace(paths.folder);
  emit_progress(app, meeting_id, "decoding", 10, "Decoding mic/system audio...");
  auto mic = decode_to_16k_samples(paths.mic);
  if (!mic) return std::unexpected(mic.error());
  auto sys = decode_to_16k_samples(paths.system);
  if (!sys) return std::unexpected(sys.error());

  emit_progress(app, meeting_id, "diarizing", 30, "Identifying speakers...");
  auto own = me_segments_from_vad(std::move(*mic), job_seams().make_detector);
  if (!own) return std::unexpected(own.error());
  // An erasure or deletion of the meeting ends the child at once rather than waiting for it.
  auto clustered = run_offline_clustering(std::move(*sys), models, meeting_id, job_seams().engines, work.token().get());
  if (!clustered) {
    // What the separation itself did not find is silence; a refused model, or a child that ended
    // or passed its bounds, fails the separation.
    if (!clustered.error().library) return std::unexpected(clustered.error().message);
    log::warn(kTarget, "System-channel diarization produced no result for meeting {} (treated as silence): {}", meeting_id, clustered.error().message);
    clustered = ClusteringResult{};
  }
  if (own->empty() && clustered->segments.empty()) {
    return std::unexpected(fmt::format("Diarization produced no segments on either channel for meeting {}", meeting_id));
  }

  emit_progress(app, meeting_id, "labeling", 70, "Labeling speakers...");
  auto labelled = [&]() -> std::expected<core::ClusterSpeakers, std::string> {
    // Speakers, samples and prints are written under the meeting's write, and never once an
    // erasure or deletion stopped the separation.
    const Write gate(work);
    if (!gate) return std::unexpected(kStopped);
    return core::label_and_persist_clusters(pool, meeting_id, clustered->segments, known, clustered->embeddings, remember);
  }();
  if (!labelled) return std::unexpected(labelled.error());
  if (!own->empty()) {
    labelled->speaker_ids[core::kOwnVoice] = std::string(brisel_core::database::models::kMeSpeakerId);
    labelled->order.insert(labelled->order.begin(), core::kOwnVoice);
  }
  // The user's segments first: they win exact overlap ties.
  Labelled out{std::move(*own), std::move(*labelled)};
  out.segments.insert(out.segments.end(), clustered->segments.begin(), clustered->segments.end());
  return out;
}

// The meeting's one audio file, clustered as a whole. Samples of new speakers are never kept from
// a mixed recording.
std::expected<Labelled, std::string> single_file(shell::AppHandle& app, Pool& pool, const std::string& meeting_id, const fs::path& folder,
                                                 const ModelPaths& models, const KnownVoices& known, const Claim& work) {
  auto path = brisel_core::audio_files::find_audio_file(folder);
  if (!path) return std::unexpected(path.error());
  emit_progress(app, meeting_id, "decoding", 10, "Decoding audio file...");
  auto samples = decode_to_16k_samples(*path);
  if (!samples) return std::unexpected(samples.error());
  log::info(kTarget, "Decoded {} samples for diarization on meeting {}", samples->size(), meeting_id);

  emit_progress(app, meeting_id, "diarizing", 30, "Identifying speakers...");
  auto clustered = run_offline_clustering(std::move(*samples), models, meeting_id, job_seams().engines, work.token().get());
  if (!clustered) return std::unexpected(clustered.error().message);
  if (clustered->segments.empty()) return std::unexpected(fmt::format("Diarization produced no segments for meeting {}", meeting_id));

  emit_progress(app, meeting_id, "labeling", 70, "Labeling speakers...");
  const Write gate(work);
  if (!gate) return std::unexpected(kStopped);
  auto labelled = core::label_and_persist_clusters(pool, meeting_id, clustered->segments, known, clustered->embeddings, false);
  if (!labelled) return std::unexpected(labelled.error());
  return Labelled{std::move(clustered->segments), std::move(*labelled)};
}

std::expected<std::uint64_t, std::string> run_diarization_inner(shell::AppHandle& app, const std::string& meeting_id, const Claim& work, Asker asker) {
  auto state = app.state().get<state::AppState>();
  if (!state) return std::unexpected(std::string("App state not available"));
  auto pool_ptr = state->pool();
  Pool& pool = *pool_ptr;
  emit_progress(app, meeting_id, "locating_audio", 0, "Locating meeting audio...");

  auto meeting = MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  if (!*meeting) return std::unexpected("Meeting not found: " + meeting_id);
  if (!(*meeting)->folder_path) return std::unexpected(fmt::format("Meeting {} has no folder_path", meeting_id));
  const fs::path folder = *(*meeting)->folder_path;

  // The engines' own trial proves new models before they load them.
  auto models = ensure_diarization_models(app, meeting_id, model_download_options(), job_seams().engines.trial, asker, work.token().get());
  if (!models) return std::unexpected(models.error());

  const bool remember = remember_voices(app);
  KnownVoices known;
  if (remember) {
    auto enrolled = SpeakersRepository::get_enrolled_speakers(pool);
    if (!enrolled) return std::unexpected("Failed to load enrolled speakers: " + enrolled.error().display());
    known = std::move(*enrolled);
  }

  // Declared before the result so the folder goes only after the last step.
  std::optional<transient_sink::TransientAudioGuard> guard;
  auto labelled = [&]() -> std::expected<Labelled, std::string> {
    if (auto online = resolve_online_paths(app, **meeting, folder)) {
      return two_channel(app, pool, meeting_id, **meeting, *online, *models, known, remember, guard, work);
    }
    return single_file(app, pool, meeting_id, folder, *models, known, work);
  }();
  if (!labelled) return std::unexpected(labelled.error());

  emit_progress(app, meeting_id, "assigning", 85, "Assigning speakers to transcript...");
  auto lines = meeting_lines(pool, meeting_id);
  if (!lines) return std::unexpected(lines.error());
  std::vector<brisel_core::database::repositories::speaker::LineSpeaker> pairs;
  for (auto& [line_id, cluster] : core::assign_speakers_to_transcripts(*lines, labelled->segments)) {
    if (auto speaker = labelled->speakers.speaker_ids.find(cluster); speaker != labelled->speakers.speaker_ids.end()) {
      pairs.emplace_back(std::move(line_id), speaker->second);
    }
  }
  const Write gate(work);
  if (!gate) return std::unexpected(kStopped);
  auto count = SpeakersRepository::assign_transcript_speakers(pool, meeting_id, pairs);
  if (!count) return std::unexpected("Failed to assign speakers to transcripts: " + count.error().display());

  const std::uint64_t speakers = labelled->speakers.order.size();
  log::info(kTarget, "Diarization complete for meeting {}: {} speakers, {} transcript rows labeled", meeting_id, speakers, *count);
  emit_progress(app, meeting_id, "complete", 100, "Diarization complete");
  return speakers;
}

}  // namespace

JobSeams& job_seams() { return seams_slot(); }
void reset_job_seams() { seams_slot() = application_seams(); }

std::optional<std::string> folder_name(const fs::path& folder_path) {
  std::optional<fs::path> last;
  for (const auto& part : folder_path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == folder_path.root_directory() || *last == folder_path.root_name()) return std::nullopt;
  return brisel_core::text::replace_invalid_utf8(last->string());
}

std::optional<OnlinePaths> resolve_online_paths(shell::AppHandle& app, const MeetingModel& meeting, const fs::path& folder_path) {
  if (!meeting.platform) return std::nullopt;
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  if (!folder_name(folder_path)) return std::nullopt;
  OnlinePaths paths;
  // Where the recording wrote them, or where a recording of an earlier version did.
  auto found = brisel_core::recording::meeting_places::per_source_audio_found(*data, folder_path);
  if (!found) return std::nullopt;
  paths.folder = std::move(*found);
  paths.mic = paths.folder / "mic_only.wav";
  paths.system = paths.folder / "sys_only.wav";
  std::error_code ec;
  if (!fs::exists(paths.mic, ec) || !fs::exists(paths.system, ec)) return std::nullopt;
  return paths;
}

std::expected<std::uint64_t, std::string> run_diarization(shell::AppHandle& app, const std::string& meeting_id, Asker asker) {
  InProgressRelease release(separation_runs(app));
  // An erasure or deletion of the meeting stops the separation and waits for it: from then on it
  // writes nothing, and a deleted meeting's separation ends without a word.
  const Claim work(meeting_id);
  // The application's end stops the separation as an erasure does (the child is ended, a download
  // given up, nothing more written), so that the end waits only for its prompt return; the meeting
  // stays "running", which the next start's recovery separates again.
  const EndWatch end_watch(app, work);
  auto state = app.state().get<state::AppState>();
  if (!state) {
    log::error(kTarget, "AppState not available; cannot set diarization_status = running for meeting {}", meeting_id);
  } else if (auto set = MeetingsRepository::set_diarization_status(*state->pool(), meeting_id, "running"); !set) {
    log::error(kTarget, "Failed to set diarization_status = running for meeting {}: {}", meeting_id, set.error().display());
  }

  // Whatever throws inside fails this separation with its words, as any failure does: its status
  // never stays "running" and the queue goes on.
  auto result = [&]() -> std::expected<std::uint64_t, std::string> {
    try {
      return run_diarization_inner(app, meeting_id, work, asker);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("The speaker separation of meeting {} failed: {}", meeting_id, e.what()));
    }
  }();
  state = app.state().get<state::AppState>();
  if (work.deleting()) return result;
  if (!result && end_watch.ended()) {
    log::info(kTarget, "The speaker separation of meeting {} was stopped by the application's end; the next start runs it again", meeting_id);
    return std::unexpected(std::string(kEndedWithTheApplication));
  }
  if (work.stopped() && !result) {
    // The meeting is kept, changed: its status says its speakers were not written, and no
    // webhook carries it.
    if (state) (void)MeetingsRepository::set_diarization_status(*state->pool(), meeting_id, "failed");
    emit_event(app, "diarization-error", nlohmann::json{{"meeting_id", meeting_id}, {"error", kStopped}});
    return std::unexpected(kStopped);
  }
  if (result) {
    emit_event(app, "diarization-complete", nlohmann::json{{"meeting_id", meeting_id}, {"speaker_count", *result}});
    if (!state) {
      log::error(kTarget, "AppState not available; cannot dispatch transcription.completed (completed) for meeting {}", meeting_id);
    } else if (!work.stopped()) {
      job_seams().dispatch_webhook(*state->pool(), meeting_id, "completed");
    }
    return result;
  }

  log::error(kTarget, "Diarization failed for meeting {}: {}", meeting_id, result.error());
  if (!state) {
    log::error(kTarget, "AppState not available; cannot set diarization_status = failed or dispatch transcription.completed for meeting {}",
               meeting_id);
  } else {
    if (auto set = MeetingsRepository::set_diarization_status(*state->pool(), meeting_id, "failed"); !set) {
      log::error(kTarget, "Failed to set diarization_status = failed for meeting {}: {}", meeting_id, set.error().display());
    }
    job_seams().dispatch_webhook(*state->pool(), meeting_id, "failed");
  }
  emit_event(app, "diarization-error", nlohmann::json{{"meeting_id", meeting_id}, {"error", result.error()}});
  return result;
}

namespace {

// The job of a meeting until it begins: let go unrun (the application ended first), it gives back
// the in-progress flag and puts the meeting back in the queue, where the next start finds it.
class Unbegun {
 public:
  Unbegun(std::shared_ptr<Pool> pool, std::string meeting_id, std::shared_ptr<SeparationRuns> runs)
      : pool_(std::move(pool)), meeting_id_(std::move(meeting_id)), release_(std::move(runs)) {}
  Unbegun(const Unbegun&) = delete;
  Unbegun& operator=(const Unbegun&) = delete;
  ~Unbegun() {
    if (!armed_ || !pool_) return;
    if (auto added = queue::add(*pool_, meeting_id_); !added) {
      log::error(kTarget, "Could not keep the speaker separation of meeting {} for the next start: {}", meeting_id_, added.error().display());
    }
  }
  // The job has begun: it owns the flag and the meeting from here.
  void begin() {
    armed_ = false;
    release_.disarm();
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::string meeting_id_;
  bool armed_ = true;
  InProgressRelease release_;
};

// Runs the job of `meeting_id` in the background, through the application's link: the
// application's end stops it (run_diarization) and waits for it, and a job not begun by then is
// let go. The caller has claimed the in-progress flag, which the task owns until the job takes
// it over. Once the job has ended, the next queued meeting starts.
void spawn_job(shell::AppHandle& app, std::string meeting_id, Asker asker) {
  auto state = app.state().get<state::AppState>();
  auto unbegun = std::make_shared<Unbegun>(state ? state->pool() : nullptr, meeting_id, separation_runs(app));
  (void)app.link().spawn_blocking([meeting_id = std::move(meeting_id), unbegun, asker](shell::AppHandle& app) mutable {
    unbegun->begin();
    // Started by other means while it waited, it need not run a second time.
    if (auto state = app.state().get<state::AppState>()) (void)queue::remove(*state->pool(), meeting_id);
    (void)run_diarization(app, meeting_id, asker);
    start_next_queued(app);
  });
}

bool claim(shell::AppHandle& app) {
  bool expected = false;
  return separation_runs(app)->in_progress.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

}  // namespace

std::expected<void, std::string> start_diarization(shell::AppHandle& app, std::string meeting_id, Asker asker) {
  if (!claim(app)) {
    log::info(kTarget, "Diarization already in progress, rejecting request for meeting {}", meeting_id);
    return std::unexpected(std::string(kAlreadyRunning));
  }
  spawn_job(app, std::move(meeting_id), asker);
  return {};
}

std::expected<void, std::string> queue_diarization(shell::AppHandle& app, std::string meeting_id) {
  auto state = app.state().get<state::AppState>();
  if (!state) return start_diarization(app, std::move(meeting_id));
  if (auto added = queue::add(*state->pool(), meeting_id); !added) {
    log::error(kTarget, "Could not queue the speaker separation of meeting {}: {}", meeting_id, added.error().display());
    return start_diarization(app, std::move(meeting_id));
  }
  if (separation_runs(app)->in_progress.load(std::memory_order_seq_cst)) log::info(kTarget, "Speaker separation of meeting {} queued", meeting_id);
  start_next_queued(app);
  return {};
}

void start_next_queued(shell::AppHandle& app) {
  // The queue waits for the next start once the application is ending.
  if (app.ending()->is_cancelled()) return;
  auto state = app.state().get<state::AppState>();
  if (!state) return;
  Pool& pool = *state->pool();
  // Whoever holds the flag starts the next meeting when it lets go. A meeting queued while this
  // holds the flag found it taken: it is seen by the look at the queue after letting go.
  while (claim(app)) {
    auto next = queue::take_first(pool);
    if (next && *next) {
      spawn_job(app, std::move(**next), Asker::Program);
      return;
    }
    separation_runs(app)->in_progress.store(false, std::memory_order_seq_cst);
    if (!next) {
      log::error(kTarget, "Could not read the speaker separation queue: {}", next.error().display());
      return;
    }
    auto waiting = queue::list(pool);
    if (!waiting || waiting->empty()) return;
  }
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command(
      "start_diarization", ipc::Mode::Async, ipc::Area::Speakers,
      [](shell::AppHandle& app, std::string meeting_id) { return start_diarization(app, std::move(meeting_id), Asker::User); }, "meeting_id"));
}

}  // namespace app_lib::audio::diarization
