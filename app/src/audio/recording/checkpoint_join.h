// The joining of a recording's checkpoints into its audio file, at the stop and in a recovery,
// the note of what a join holds, and the removal of what it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/codec/encode_ffmpeg.h"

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

// What a join did with the checkpoint files it was given.
struct JoinReport {
  // Files whose audio the joined file holds: each checkpoint's file that was joined, and its other
  // copy (an MP4 and its WAV file hold the same audio).
  std::vector<std::filesystem::path> merged;
  // Files of checkpoints none of whose files could be read: left out and kept.
  std::vector<std::filesystem::path> left_out;
  std::uint32_t checkpoints = 0;
  std::uint32_t unreadable = 0;
  // Silent stretches put where unreadable checkpoints were, before audio that follows them.
  std::uint32_t gaps = 0;
  // What the joined file decodes to.
  std::uint64_t samples = 0;
};

// Joins a recording's checkpoints, in order, into `output`, so that the joins play without a seam
// and the file holds exactly the audio recorded (and the last frame's padding): the segments of
// the one encoder's stream that open the recording are joined as they are; whatever follows them
// (WAV files a failing or killed encoder left, checkpoints encoded one by one after it failed) is
// encoded again as that stream's continuation and joined to it. Checkpoints that were all encoded
// one by one, with no WAV file among them (recordings of older versions), are joined as they
// always were.
//
// A checkpoint counts by what decodes: of its files (its MP4, then its WAV copy), the first that
// decodes is joined; one none of whose files decode is left out, with the silence of one segment
// in its place when audio follows it (`missing_samples` of it; 0: a segment of 30 seconds). The
// joined file is decoded once made and fails the join when it holds less than went into it. Fails
// when no checkpoint can be read.
std::expected<JoinReport, std::string> join_checkpoints(const std::vector<std::filesystem::path>& checkpoints, const std::filesystem::path& output,
                                                        const encode_ffmpeg::FfmpegRun& ffmpeg, std::uint64_t missing_samples = 0);

// Notes in ".checkpoints" which files the folder's "audio.mp4" (as it is now, by size and time)
// holds and which were left out of it. Nothing else removes a checkpoint file.
void record_merge(const std::filesystem::path& meeting_folder, const JoinReport& report);

// Removes the checkpoint files that the noted join put into the folder's "audio.mp4", while that
// file is still the one noted; the folder goes when nothing else of the audio is left in it. The
// number of checkpoint files kept (those not noted as merged, all of them without a note). The
// meeting's held-audio folder (`held`), when given, loses the pieces the join holds, and goes
// once it holds no other.
std::expected<std::uint32_t, std::string> remove_merged_checkpoints(const std::filesystem::path& meeting_folder,
                                                                    const std::optional<std::filesystem::path>& held = std::nullopt);

// Whether the folder has no "audio.mp4" but ".checkpoints", or the meeting's held-audio folder,
// holds audio to join: a recording whose audio was never finished.
bool audio_needs_finishing(const std::filesystem::path& meeting_folder, const std::optional<std::filesystem::path>& held = std::nullopt);

// Joins whatever checkpoints a meeting folder's ".checkpoints" holds into "audio.mp4"
// (join_checkpoints): "audio_chunk_N" in the order of N, each its MP4 file, else the WAV file a
// failing or killed encoder left, then any other MP4 name in byte order. The checkpoints stay; the
// join is noted (record_merge) for their removal. A
// "metadata.json" still saying "recording" gets the recovered end ("completed_at", the last
// checkpoint's write time), "duration_seconds" (the recovered audio's) and "completed". The pieces
// of the meeting's held-audio folder (`held`) are joined with those of ".checkpoints".
std::expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(const std::filesystem::path& meeting_folder,
                                                                              const encode_ffmpeg::FfmpegRun& ffmpeg = {},
                                                                              const std::optional<std::filesystem::path>& held = std::nullopt);

// Whether the recovery has anything to join: ".checkpoints" (or the held-audio folder) holds an
// MP4 file or audio a failing encoder kept as "audio_chunk_N.wav". False without either; fails
// with "Failed to read checkpoints directory: {}" when it cannot be listed.
std::expected<bool, std::string> has_recoverable_audio(const std::filesystem::path& meeting_folder,
                                                       const std::optional<std::filesystem::path>& held = std::nullopt);

// The checkpoint files the recovery joins, in its order (exposed for its tests): of the entries
// given, the MP4 files and the numbered WAV files, a checkpoint's MP4 before its WAV copy.
std::vector<std::filesystem::path> order_checkpoint_files(std::vector<std::filesystem::path> files);

}  // namespace app_lib::audio::incremental_saver
