// The checkpoint writer of a recording: it gathers the 48 kHz mono mix and, every 30 seconds of
// audio, encodes what it gathered into ".checkpoints/audio_chunk_NNN.mp4" of the meeting folder.
// At the stop the checkpoints are joined into "audio.mp4" and removed; after a crash they stay,
// each a finished file, and the recovery joins them later.
//
// When encoding keeps failing (FFmpeg gone, a full disk), no audio is dropped and memory stays
// bounded: past two checkpoints' worth, the waiting audio goes to disk as a WAV file under the
// next checkpoint number ("audio_chunk_NNN.wav"), which the merge and the recovery encode first.
//
// Used by one caller at a time (the recording saver guards it with a mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/encode_ffmpeg.h"
#include "audio/recording_state.h"

namespace app_lib::audio::incremental_saver {

// What a recovery found and made.
struct AudioRecoveryStatus {
  std::string status;  // "success", "failed" (the merge failed; the checkpoints stay) or "none"
  std::uint32_t chunk_count = 0;
  double estimated_duration_seconds = 0.0;
  std::optional<std::string> audio_file_path;
  std::string message;
  // Compact, keys in this order: "status", "chunk_count", "estimated_duration_seconds",
  // "audio_file_path", "message".
  std::string to_json() const;
};

// ".checkpoints/audio_chunk_" + the number, zero-padded to at least three digits, + `extension`.
std::filesystem::path checkpoint_path(const std::filesystem::path& checkpoints_dir, std::uint32_t number,
                                      std::string_view extension = ".mp4");

struct CheckpointOptions {
  // Samples per checkpoint; 0 means 30 seconds at the writer's rate.
  std::uint64_t samples_per_checkpoint = 0;
  // How many checkpoints' worth may wait in memory while encoding fails before they go to disk.
  std::uint32_t pending_checkpoints_in_memory = 2;
  // When even that disk write fails: how many checkpoints' worth may wait before the oldest
  // audio has to go.
  std::uint32_t pending_checkpoints_limit = 10;
  encode_ffmpeg::FfmpegRun ffmpeg;
};

class IncrementalAudioSaver {
 public:
  using Options = CheckpointOptions;

  // A writer for the folder, which must hold ".checkpoints" already ("Checkpoints directory does
  // not exist: {}" otherwise).
  static std::expected<IncrementalAudioSaver, std::string> create(const std::filesystem::path& meeting_folder,
                                                                  std::uint32_t sample_rate, Options options = {});

  // Takes the chunk's samples (taken to be at the writer's rate); encodes a checkpoint once a
  // checkpoint's worth waits. A failed encoding keeps the audio for the next attempt and is
  // returned.
  std::expected<void, std::string> add_chunk(recording_state::AudioChunk chunk);

  // Encodes everything waiting into the next checkpoint file (nothing for nothing). The waiting
  // audio stays; the caller lets it go on success.
  std::expected<void, std::string> save_checkpoint();

  // The last checkpoint, the merge into "audio.mp4" and the removal of ".checkpoints"; the path
  // of "audio.mp4". On failure the checkpoints stay (the waiting audio with them, as a WAV file)
  // for the recovery.
  std::expected<std::filesystem::path, std::string> finalize();

  // Joins checkpoints 0 to count-1, in number order, into "audio.mp4".
  std::expected<std::filesystem::path, std::string> merge_checkpoints();

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t pending_samples() const;
  std::size_t pending_blocks() const { return pending_chunks_.size(); }
  std::uint64_t samples_per_checkpoint() const { return samples_per_checkpoint_; }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }
  const std::filesystem::path& meeting_folder() const { return meeting_folder_; }

 private:
  IncrementalAudioSaver(std::filesystem::path meeting_folder, std::uint32_t sample_rate, Options options);
  std::vector<float> concatenated() const;
  // Moves the waiting audio to a WAV file under the next number; false when that failed too.
  bool spill_to_disk();
  void drop_oldest_beyond_limit();

  std::vector<std::vector<float>> pending_chunks_;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t samples_per_checkpoint_;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_;
  Options options_;
};

// Joins whatever checkpoints a meeting folder's ".checkpoints" holds into "audio.mp4": WAV files
// left by a failing encoder are encoded first; then every MP4 file, "audio_chunk_N.mp4" in the
// order of N and any other MP4 name after them in byte order. The checkpoints stay.
std::expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(const std::filesystem::path& meeting_folder,
                                                                              const encode_ffmpeg::FfmpegRun& ffmpeg = {});

// Whether the recovery has anything to join: ".checkpoints" holds an MP4 file or audio a failing
// encoder kept as "audio_chunk_N.wav". False without ".checkpoints"; fails with "Failed to read
// checkpoints directory: {}" when it cannot be listed.
std::expected<bool, std::string> has_recoverable_audio(const std::filesystem::path& meeting_folder);

// The checkpoint files in the order the recovery joins them (exposed for its tests).
std::vector<std::filesystem::path> order_checkpoint_files(std::vector<std::filesystem::path> files);

}  // namespace app_lib::audio::incremental_saver
