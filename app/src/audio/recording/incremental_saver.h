// The checkpoint writer of a recording: it gathers the 48 kHz mono mix and, every 30 seconds of
// audio, encodes what it gathered into ".checkpoints/audio_chunk_NNN.mp4" of the meeting folder.
// At the stop the checkpoints are joined into "audio.mp4" and removed; after a crash they stay,
// each a finished file, and the recovery joins them later.
//
// When encoding fails or times out (FFmpeg gone or hanging, a full disk), no audio is dropped and
// memory stays bounded: the waiting audio goes to disk at once as a WAV file under the next
// checkpoint number ("audio_chunk_NNN.wav"), which the merge and the recovery encode first, and
// the writer backs off: the next checkpoints go straight to WAV files, without FFmpeg, for a
// number of checkpoints that doubles with each failure in a row and covers at least twice the
// time the failed attempt took. A hanging FFmpeg thus holds the recording's audio back for one
// time-out now and then, not on every chunk.
//
// The open checkpoint is on disk as it grows: every chunk taken is appended at once to
// "audio_chunk_NNN.wav" under the number it will be encoded as, and that file is removed once the
// checkpoint's MP4 is in place (or, after a failed encoding, kept as the checkpoint's audio). A
// killed program thus loses only what had not reached the writer yet, not the up to 30 seconds it
// held in memory plus what arrived while a checkpoint was being encoded.
//
// One encoder for the whole meeting: the writer hands the mix to a single FFmpeg that cuts its
// output into the checkpoint files (segment_encoder.h), so the joined "audio.mp4" is one continuous
// stream with no seam at the joins. The checkpoints keep their names and form; the open one is on
// disk as its WAV file as before (its number's WAV file now covers exactly the audio of that
// segment), and the WAV file goes once FFmpeg has finished the segment. When that FFmpeg fails or
// hangs, the writer falls back for the rest of the meeting to one encoding per checkpoint as
// described above, with its back-off; the WAV files the failed encoder left unfinished are encoded
// at the merge.
//
// Used by one caller at a time (the recording saver guards it with a mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/codec/encode_ffmpeg.h"
#include "audio/recording/recording_state.h"

namespace app_lib::audio::transient_sink {
class TransientAudioSink;
}
namespace app_lib::audio::segment_encoder {
class SegmentEncoder;
}
namespace app_lib::audio::recording_places {
class RecordingPlaces;
struct FolderChange;
}
namespace app_lib::audio::held_audio {
class Keeper;
}

namespace app_lib::audio::incremental_saver {

// The log target of every file of the module.
inline constexpr char kTarget[] = "app_lib::audio::incremental_saver";

struct CheckpointOptions {
  // Samples per checkpoint; 0 means 30 seconds at the writer's rate.
  std::uint64_t samples_per_checkpoint = 0;
  // When the disk write of a failed checkpoint fails too: how many checkpoints' worth may wait
  // before the oldest audio has to go.
  std::uint32_t pending_checkpoints_limit = 10;
  // The most checkpoints a back-off skips FFmpeg for.
  std::uint32_t max_backoff_checkpoints = 32;
  encode_ffmpeg::FfmpegRun ffmpeg;
  // One FFmpeg for the whole meeting; false: one encoding per checkpoint from the start.
  bool one_encoder = true;
  // At the stop, how long FFmpeg may make no progress before the save gives up on it (the audio
  // stays on disk for the recovery): the page hears of a hanging FFmpeg within about twice this.
  std::chrono::milliseconds stop_stall{std::chrono::seconds(12)};
  // Stops a checkpoint's own encoding (once the encoder failed): its audio goes to its WAV file
  // instead. The stop sets it, since the join at the end encodes such audio again anyway; may be
  // null.
  const brisel_core::sync::CancelToken* checkpoint_cancel = nullptr;
  // Keeps audio that no disk takes at the stop: the application's (held_audio::keeper_of); null:
  // one of this saver's own, which keeps it only while the saver lives.
  std::shared_ptr<held_audio::Keeper> keeper;
};

// What a recording's audio lost, or has not yet on disk, once it is finished.
struct AudioLoss {
  // The last thing that took the recording out of its folder, if anything did ("removed",
  // "unwritable", "disk_removed"; recording_places::cause_name).
  std::optional<std::string> folder_cause;
  // Seconds no longer anywhere (the pieces of a folder that was removed, or that cannot be read).
  double seconds_lost = 0.0;
  // Seconds the meeting's folder had no room for at the stop: in its held-audio folder, or in
  // memory until a disk takes them.
  double seconds_held = 0.0;
  double seconds_in_memory = 0.0;
};

// Writes `blocks` whole as checkpoint `number`'s WAV file in `checkpoints_dir` (under a partial
// name, then renamed); the error is the system's or the writer's.
std::expected<void, std::string> write_checkpoint_wav(const std::filesystem::path& checkpoints_dir, std::uint32_t number,
                                                      const std::vector<std::vector<float>>& blocks, std::uint32_t sample_rate);

class IncrementalAudioSaver {
 public:
  using Options = CheckpointOptions;

  // A writer for the folder, which must hold ".checkpoints" already ("Checkpoints directory does
  // not exist: {}" otherwise).
  static std::expected<IncrementalAudioSaver, std::string> create(const std::filesystem::path& meeting_folder,
                                                                  std::uint32_t sample_rate, Options options = {});
  // A writer for the folder `places` holds: every piece is made through its handle, and follows
  // the recording into a new folder when the folder is lost.
  static std::expected<IncrementalAudioSaver, std::string> create(std::shared_ptr<recording_places::RecordingPlaces> places,
                                                                  std::uint32_t sample_rate, Options options = {});

  IncrementalAudioSaver(IncrementalAudioSaver&&) noexcept;
  IncrementalAudioSaver& operator=(IncrementalAudioSaver&&) noexcept;
  // An open checkpoint WAV is closed as a finished file, for the recovery.
  ~IncrementalAudioSaver();

  // Takes the chunk's samples (taken to be at the writer's rate); encodes a checkpoint once a
  // checkpoint's worth waits. A failed encoding keeps the audio for the next attempt and is
  // returned.
  std::expected<void, std::string> add_chunk(recording_state::AudioChunk chunk);

  // Encodes everything waiting into the next checkpoint file (nothing for nothing). The waiting
  // audio stays; the caller lets it go on success.
  std::expected<void, std::string> save_checkpoint();

  // The last checkpoint, the merge into "audio.mp4" and the removal of ".checkpoints"; the path
  // of "audio.mp4". On failure the checkpoints stay (the waiting audio with them, as a WAV file)
  // for the recovery. Every wait on FFmpeg ends once it makes no progress for `stop_stall`.
  // Audio the folder has no room for is never dropped: it goes to the keeper (held_audio.h) and
  // the audio stays unfinished. What was lost or is held is in loss().
  std::expected<std::filesystem::path, std::string> finalize();

  // Joins checkpoints 0 to count-1, in number order (each its MP4 file, else its WAV file, from
  // whichever of the recording's folders holds it), into "audio.mp4" as join_checkpoints does; a
  // checkpoint no folder holds any more is silence in its place and counts as lost.
  std::expected<std::filesystem::path, std::string> merge_checkpoints();

  const AudioLoss& loss() const { return loss_; }

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t pending_samples() const;
  std::size_t pending_blocks() const { return pending_chunks_.size(); }
  // The program quits while recording: the waiting audio goes to disk at once as a WAV file
  // under the next checkpoint number (faster than encoding), for the recovery. Nothing to write
  // is success.
  std::expected<void, std::string> keep_pending_for_recovery();

  // Checkpoints still to be kept as WAV files before FFmpeg is tried again.
  std::uint32_t backoff_checkpoints() const { return backoff_left_; }
  std::uint64_t samples_per_checkpoint() const { return samples_per_checkpoint_; }
  // The folder the recording writes into now, through its handle, and its ".checkpoints".
  std::filesystem::path checkpoints_dir() const;
  std::filesystem::path meeting_folder() const;

 private:
  IncrementalAudioSaver(std::shared_ptr<recording_places::RecordingPlaces> places, std::uint32_t sample_rate, Options options);
  std::vector<float> concatenated() const;
  // Moves the waiting audio to a WAV file under the next number; the error when that failed too.
  std::expected<void, std::string> write_pending_wav();
  // Writes `blocks` whole as checkpoint `number`'s WAV file (under a partial name, then renamed).
  std::expected<void, std::string> write_wav(std::uint32_t number, const std::vector<std::vector<float>>& blocks);
  // Puts the audio of closed segments that only memory holds into their WAV files, those numbered
  // below `below`; the first error, with what could not be written still held.
  std::expected<void, std::string> write_held_segments(std::uint32_t below);
  // Keeps the waiting audio on disk after a failed or skipped encoding: the closed journal when it
  // holds all of it (`journaled`), else through write_pending_wav; false when that failed too.
  bool spill_to_disk(bool journaled);
  void drop_oldest_beyond_limit();
  // Sets the back-off after a failed encoding that took `took`.
  void back_off(std::chrono::steady_clock::duration took);

  // Appends a block to the open checkpoint's WAV, opening it when nothing waits yet.
  void journal(std::span<const float> block);
  void journal(std::span<const float> block, bool open_new);
  // Closes the open checkpoint's WAV; whether it now holds every waiting sample as a finished file.
  bool close_journal();

  // The one-encoder path: the chunk goes into the open segment's WAV file (closed at each segment's
  // end) and memory, and is queued for FFmpeg; false when FFmpeg failed (the writer falls back).
  std::expected<void, std::string> add_to_stream(std::span<const float> samples);
  // Removes the WAV file of every segment FFmpeg finished, once that WAV file is closed.
  void settle_segments(const std::vector<std::uint32_t>& finished);
  // FFmpeg failed: goes on with one encoding per checkpoint, the open segment's audio (in memory,
  // its WAV file growing on) opening the first of them.
  void fall_back(const std::string& why);
  // The samples the open segment's WAV file takes before it closes.
  std::uint64_t segment_target() const;
  // FFmpeg as the stop runs it: given up once it makes no progress for `stop_stall`.
  encode_ffmpeg::FfmpegRun stop_run() const;
  // Looks whether the folder is still there and can be written (after a failed write at once),
  // and follows the recording into a new folder when it was lost.
  void look_after_folder(bool at_once = false);
  // The recording goes on in a new folder: what memory holds of it goes there first (the open
  // checkpoint's audio, segments only memory holds), and it is encoded one checkpoint at a time.
  void move_to(const recording_places::FolderChange& change);
  // A write failed: the folder is looked at before the next one.
  void write_failed() { write_trouble_ = true; }
  // What memory holds that the folder would not take at the stop goes to the keeper.
  void hand_to_keeper();
  // Closed segments that only memory holds (their files could not be written) go to disk as soon
  // as it takes them, not only once FFmpeg finishes a later segment: that may be long after the
  // disk has room again (FFmpeg far behind on a loaded machine), and a kill meanwhile loses them.
  // They are tried at the first chunk after the disk shows room for them, else once a second.
  void retry_held_segments();
  std::optional<std::chrono::steady_clock::time_point> held_tried_;
  // Whether the disk had room for them when last looked at.
  bool held_room_ = false;

  // The recording's folders, held open: first, so that they close last, after the encoder and the
  // open file that reach them through their handles.
  std::shared_ptr<recording_places::RecordingPlaces> places_;
  std::vector<std::vector<float>> pending_chunks_;
  // The one encoder, while it works; `streaming_` stays true until it fails.
  std::unique_ptr<segment_encoder::SegmentEncoder> encoder_;
  bool streaming_ = false;
  std::uint64_t segment_samples_ = 0;
  std::uint64_t open_samples_ = 0;
  // A closed segment whose MP4 FFmpeg has not finished (or not finished whole) yet. Its audio is in
  // its WAV file, or, when that could not be written (a full disk), held here: memory is then its
  // only copy until FFmpeg finishes it or the disk takes the WAV file.
  struct UnfinishedSegment {
    std::uint32_t number = 0;
    std::uint64_t samples = 0;
    std::vector<std::vector<float>> held;
  };
  std::vector<UnfinishedSegment> unfinished_;
  // The open checkpoint's WAV, and whether it holds every waiting sample (it opens only when nothing
  // waits, and a failed write makes it partial: then the waiting audio is written out as before).
  std::unique_ptr<transient_sink::TransientAudioSink> journal_;
  bool journal_whole_ = false;
  bool write_trouble_ = false;
  bool moving_ = false;
  AudioLoss loss_;
  std::uint64_t samples_per_checkpoint_;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t failures_in_a_row_ = 0;
  std::uint32_t backoff_left_ = 0;
  std::uint32_t sample_rate_;
  Options options_;
};

}  // namespace app_lib::audio::incremental_saver
