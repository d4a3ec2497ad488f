// Everything one meeting recording leaves on disk while it runs: the meeting folder,
// "metadata.json", "transcripts.json" (rewritten after every line), and the accumulation task that
// takes the 48 kHz mix from the pipeline, passes it through the consent hold and hands it to the
// checkpoint writer. stop_and_save turns the stopped recording into its final files.
//
// Under a consent hold nothing of the meeting reaches the disk until the hold is released: the
// folder, its files and the checkpoints are made at the release, with the recording's start time,
// so a released recording ends with the same files as one never held. A refused or overflowing
// hold leaves nothing behind.
//
// Thread safety: every member may be called from any thread. The accumulation task runs on the
// blocking pool. Lock order: the hold's gate, then the checkpoint writer.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/incremental_saver.h"
#include "audio/recording/persistence_gate.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_state.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "sync/cancel_token.h"

namespace app_lib::audio::recording_saver {

// One live transcript line as the saver keeps it (the line the pages send for saving is
// api::api::TranscriptSegment, audio/transcript_line.h).
struct LiveTranscriptSegment {
  std::string id;  // "seg_" + the sequence id
  std::string text;
  double audio_start_time = 0.0;  // seconds from the recording's start
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::string display_time;
  std::optional<float> confidence;
  std::uint64_t sequence_id = 0;  // at most one line per sequence id is kept
};

// The lines as the history command answers them: a compact array, keys in field order,
// confidence in the shortest form of its 32-bit value.
std::string transcript_history_json(const std::vector<LiveTranscriptSegment>& segments);

struct DeviceInfo {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
};

// The record behind "metadata.json".
struct MeetingMetadata {
  std::string version = "1.0";
  std::optional<std::string> meeting_id;  // never set here; another writer's value is kept
  std::optional<std::string> meeting_name;
  std::string created_at;  // RFC 3339, UTC, "+00:00"
  std::optional<std::string> completed_at;
  std::optional<double> duration_seconds;
  DeviceInfo devices;
  std::string audio_file;  // "audio.mp4", or "" without audio saving
  std::string transcript_file = "transcripts.json";
  std::uint32_t sample_rate = 48000;
  std::string status = "recording";
  // The recording's identity (RecordingPlaces::recording): the folder's pieces are this
  // recording's, and only the meeting saved from it takes them. Written only when known.
  std::optional<std::string> recording_id;
  // The folder's first name, as the pages' copy of the recording names it: a kill after the user
  // renamed the folder, before the program saw it, leaves only this to find the copy's folder by.
  std::optional<std::string> first_folder;

  // The file's object: keys in this order, absent values as null.
  nlohmann::ordered_json to_json() const;
};

// What a save gives: the path of "audio.mp4", nothing when no audio was kept, or the error.
using SaveOutcome = std::expected<std::optional<std::string>, std::string>;

struct SaverOptions {
  // The folder meeting folders are made in.
  std::function<std::filesystem::path()> recordings_folder;
  incremental_saver::IncrementalAudioSaver::Options checkpoints;
  // How long the save waits for the accumulation task to take its next chunk before it gives up on
  // the rest. The limit is on a stall, not on the whole drain: a loaded machine that encodes slowly
  // but steadily keeps every chunk.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(60)};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  // The default recordings folder, FFmpeg as located, 30-second checkpoints.
  SaverOptions();
};

}  // namespace app_lib::audio::recording_saver
namespace brisel_core::recording::live_mark {
class Marks;
}
namespace app_lib::audio::recording_saver {

class RecordingSaver {
 public:
  explicit RecordingSaver(shell::Runtime& runtime, SaverOptions options = {});
  ~RecordingSaver();
  RecordingSaver(const RecordingSaver&) = delete;
  RecordingSaver& operator=(const RecordingSaver&) = delete;

  // Set by the start before the accumulation starts.
  void set_meeting_name(std::optional<std::string> name);
  void set_platform(std::optional<std::string> platform);
  // The stop's time (RFC 3339), kept only when none is set yet.
  void set_stopped_at_if_absent(std::string stopped_at);

  std::optional<std::string> meeting_name() const;
  std::optional<std::string> platform() const;
  std::optional<std::string> stopped_at() const;
  // Present once the folder and its first "metadata.json" exist: where the folder is now (it
  // follows a rename, and a recording that had to leave its folder).
  std::optional<std::filesystem::path> meeting_folder() const;
  // The recording's identity among the folders of record (RecordingPlaces::recording), once the
  // folder exists: what the page's save names the recording by.
  std::optional<std::string> recording() const;
  std::optional<MeetingMetadata> metadata() const;
  bool has_audio_saver() const;
  // The marks that say, in each folder the recording writes into, that it is in progress
  // (recording/live_mark.h): handed to the stop, which keeps them until the page has saved the
  // meeting. None before the folder exists or once taken.
  std::shared_ptr<brisel_core::recording::live_mark::Marks> take_live_marks();

  // Creates the meeting folder (a distinct one when the name and minute are taken), the
  // checkpoint writer when audio is saved, and "metadata.json". `started` is the time the folder
  // is named after and "created_at" (now when absent).
  std::expected<void, std::string> initialize_meeting_folder(const std::string& meeting_name, bool save_audio,
                                                             std::optional<std::chrono::system_clock::time_point> started = std::nullopt);

  // Makes the meeting folder when a name is set (deferred to the release under a held consent
  // hold) and starts the accumulation task on `receiver`. Once only. With `save_audio`, a folder
  // or checkpoint writer that cannot be set up fails with "Failed to initialize meeting folder:
  // {}" and starts nothing: audio that could never be saved must not be recorded as if it were.
  // Without it the failure is only logged and the transcript-only recording goes on.
  std::expected<void, std::string> start_accumulation(bool save_audio, recording_state::AudioReceiver receiver);

  // Stores the device names and rewrites "metadata.json" when it exists.
  void set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);

  // Where the held-audio folders are (the data folder): the place of last resort for a recording
  // whose folder is lost. Call before start_accumulation.
  void set_data_dir(std::optional<std::filesystem::path> dir);
  // The library's answer to whether a folder name is another meeting's (folder_taken.h), asked of
  // the meeting folder's first name and of every later one; set by the start.
  void set_folder_taken(brisel_core::recording::meeting_places::FolderTaken taken);
  // The application's keeper of audio no disk takes at the stop (held_audio::keeper_of), unless the
  // options name one; set by the start.
  void set_keeper(std::shared_ptr<held_audio::Keeper> keeper);
  // Told when the meeting's folder is moved or lost during the recording, on the thread that
  // noticed it (which may outlive the saver). Call before start_accumulation.
  void set_on_folder_change(std::function<void(const recording_places::FolderChange&)> listener);
  // What the recording's audio lost, or holds outside its folder, once stop_and_save finished it.
  std::optional<incremental_saver::AudioLoss> audio_loss() const;

  // Attaches the consent hold; call before start_accumulation.
  void set_hold(persistence_gate::HoldHandle hold, std::function<void()> on_overflow);
  std::optional<persistence_gate::HoldHandle> hold() const;

  // Consent given: under the gate's lock, makes the meeting folder and its files if they waited,
  // then writes the held audio in order; later audio passes straight through. Answers the seconds
  // that were held. A folder that cannot be made leaves the hold as it was and fails with
  // "Failed to initialize meeting folder: {}"; a checkpoint that cannot be written fails with
  // "Some held audio could not be saved: {}" (the audio stays with the writer). Without a hold,
  // or with one no longer held, nothing happens.
  std::expected<double, std::string> release_hold();

  // Consent refused: the held audio and the transcript lines are forgotten.
  void discard_hold();

  // Adds the line, or replaces the line of its sequence id in place, and rewrites
  // "transcripts.json" when the folder exists (a failure is logged).
  void add_transcript_segment(LiveTranscriptSegment segment);
  std::vector<LiveTranscriptSegment> get_transcript_segments() const;
  void clear_transcript_segments();

  // "transcripts.json" from the current lines, through ".transcripts.json.tmp" and a rename.
  std::expected<void, std::string> write_transcripts_json(const std::filesystem::path& folder);
  // "metadata.json" from `metadata`; keys that other writers added stay.
  std::expected<void, std::string> write_metadata(const std::filesystem::path& folder, const MeetingMetadata& metadata);

  // Finishes the recording: waits for the accumulation task to take the last chunks (the
  // pipeline closes the channel at the stop), honours the consent hold, writes the last
  // checkpoint, merges the checkpoints into "audio.mp4", writes "transcripts.json" a last time,
  // marks "metadata.json" completed and emits "recording-saved". Errors: "Failed to finalize
  // audio: {}", "Failed to save transcripts: {}", "Transcript file verification failed", "Failed
  // to update metadata: {}". Without audio saving the files are still completed and nothing is
  // answered.
  SaveOutcome stop_and_save(shell::AppHandle& app, std::optional<double> duration);

  // The program quits while this recording runs: what the checkpoint writer holds goes to disk
  // now, for the next start's recovery. The recording is neither stopped nor merged (the
  // accumulation may go on until the process ends).
  std::expected<void, std::string> keep_for_recovery_at_exit();

  // The stop gave up waiting for the save: a running FFmpeg is killed, and every later encoding
  // or merge of this recording fails at once. The checkpoints stay for the recovery.
  void cancel_ffmpeg();

 private:
  struct WriterSlot {
    std::mutex mutex;
    // The writer's FFmpeg runs watch these tokens; the slot keeps them as long as the writer lives,
    // which may be longer than the saver (the accumulation task shares the slot). Declared before
    // the writer, so that they end after it: its end waits for its encoder's thread, which reads them.
    std::shared_ptr<brisel_core::sync::CancelToken> ffmpeg_cancel;
    std::shared_ptr<brisel_core::sync::CancelToken> checkpoint_cancel;
    std::optional<incremental_saver::IncrementalAudioSaver> writer;
  };
  struct Deferred {
    std::string meeting_name;
    bool save_audio = false;
    std::chrono::system_clock::time_point started;
  };

  std::expected<void, std::string> complete_files(std::optional<double> duration);
  std::shared_ptr<recording_places::RecordingPlaces> places() const;
  // The meeting folder through its handle: where this saver writes.
  std::optional<std::filesystem::path> write_folder() const;
  // A recording that moved to a new folder writes the meeting's files there.
  void apply_folder_changes();
  // The per-source audio is written under the folder's name at the start; a folder that moved
  // since takes it along to the name its separation looks under.
  void follow_per_source_audio();
  // "audio_problem" in "metadata.json": the cause and the seconds lost.
  void record_audio_problem(const incremental_saver::AudioLoss& loss);
  std::expected<void, std::string> write_final_transcripts(const std::filesystem::path& folder);
  void wait_for_accumulation();

  shell::Runtime& runtime_;
  std::shared_ptr<brisel_core::sync::CancelToken> ffmpeg_cancel_ = std::make_shared<brisel_core::sync::CancelToken>();
  // Cancelled by the stop, and with every FFmpeg run of the recording.
  std::shared_ptr<brisel_core::sync::CancelToken> checkpoint_cancel_ = std::make_shared<brisel_core::sync::CancelToken>();
  std::uint64_t checkpoint_cancel_chain_ = 0;
  SaverOptions options_;

  mutable std::mutex state_mutex_;
  std::optional<MeetingMetadata> metadata_;
  std::shared_ptr<recording_places::RecordingPlaces> places_;
  std::shared_ptr<brisel_core::recording::live_mark::Marks> marks_;
  std::optional<std::filesystem::path> data_dir_;
  brisel_core::recording::meeting_places::FolderTaken folder_taken_;
  std::shared_ptr<held_audio::Keeper> keeper_;
  std::function<void(const recording_places::FolderChange&)> on_folder_change_;
  std::optional<incremental_saver::AudioLoss> loss_;
  struct FolderChanges {
    std::mutex mutex;
    std::vector<recording_places::FolderChange> pending;
  };
  std::shared_ptr<FolderChanges> folder_changes_ = std::make_shared<FolderChanges>();
  // A checkpoint writer exists (it looks after the folder then); read without its lock, which an
  // encoding may hold.
  std::atomic<bool> writes_audio_{false};
  std::optional<std::string> meeting_name_;
  std::optional<std::string> platform_;
  std::optional<std::string> stopped_at_;
  DeviceInfo devices_;
  std::optional<Deferred> deferred_;
  std::optional<persistence_gate::HoldHandle> hold_;
  std::function<void()> on_hold_overflow_;

  mutable std::mutex segments_mutex_;
  std::vector<LiveTranscriptSegment> segments_;
  // One writer of "transcripts.json" at a time, each writing the newest lines.
  std::mutex transcripts_write_mutex_;

  std::shared_ptr<std::atomic<bool>> accumulating_ = std::make_shared<std::atomic<bool>>(false);
  // Chunks the accumulation task has finished with, for the save to tell a slow drain from a stall.
  std::shared_ptr<std::atomic<std::uint64_t>> chunks_taken_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set while the task hands a chunk to the writer, which may be encoding a checkpoint (an
  // encoding has its own time limit): busy is not stalled.
  std::shared_ptr<std::atomic<bool>> writing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WriterSlot> writer_slot_ = std::make_shared<WriterSlot>();
  std::optional<std::future<void>> accumulation_done_;
};

// Drains a channel of speech segments nobody transcribes (the cloud transcribes the meeting), so
// they do not pile up; ends when the channel closes.
void spawn_discard_sink(shell::Runtime& runtime, recording_state::AudioReceiver receiver);

}  // namespace app_lib::audio::recording_saver
