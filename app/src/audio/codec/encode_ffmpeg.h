// Encoding raw samples into an AAC-in-MP4 file and joining such files into one, with the FFmpeg
// program as a child process. Every result is written under a temporary name (never ending in
// ".mp4", so a recovery never takes a half-written file for a checkpoint) and renamed into place
// only when FFmpeg succeeded: a failed or killed attempt leaves nothing in the way of the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel_core::sync {
class CancelToken;
}

namespace app_lib::audio::encode_ffmpeg {

// How FFmpeg is found and how long it may run.
// How many stall time-outs an FFmpeg that runs (or waits for a processor) without any visible
// progress is waited for before it counts as stalled all the same.
inline constexpr int kBusyStalls = 10;

struct FfmpegRun {
  // Gives the program; nothing means FFmpeg is not there.
  std::function<std::optional<std::filesystem::path>()> locate;
  std::chrono::milliseconds encode_timeout{std::chrono::seconds(120)};
  // A merge copies streams and is fast even for a long meeting; the limit keeps a stop in time.
  std::chrono::milliseconds merge_timeout{std::chrono::seconds(240)};
  // A merge or a continuation is stopped once its output has not grown for this long while FFmpeg
  // neither ran nor waited for a processor: a hanging FFmpeg shows as output that stays as it is
  // and a process that waits on something else, a slow or starved one as output that keeps
  // growing or a process that runs, or waits to.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Kills a running FFmpeg when cancelled; may be null.
  const brisel_core::sync::CancelToken* cancel = nullptr;

  // The process-wide located FFmpeg.
  FfmpegRun();
  // A given program (tests; a path that does not exist stands for a program that cannot start).
  static FfmpegRun with_program(std::filesystem::path program);
};

// Encodes `data` (little-endian 32-bit floats, interleaved when `channels` > 1) into `output` as
// AAC-LC at 192 kb/s in MP4 with the index in front. An existing `output` is never replaced.
// Errors: "No audio data provided for encoding", "FFmpeg not found. Please install FFmpeg to save
// recordings.", "Failed to spawn FFmpeg process: {}", "FFmpeg process failed with status: {}",
// the time-out or cancel, or the system's text.
std::expected<void, std::string> encode_single_audio(std::span<const std::byte> data, std::uint32_t sample_rate,
                                                     std::uint16_t channels, const std::filesystem::path& output,
                                                     const FfmpegRun& run = {});

// The samples of encoder priming a stream carries in front of its audio, and the samples before a
// join that a continuation is given so that its first packet joins the stream without a seam.
inline constexpr std::uint32_t kPrimingSamples = 1024;
inline constexpr std::uint32_t kPrerollSamples = 2048;

// Encodes what `pieces` hold, in order, at 48 kHz mono (WAV files, and MP4 files each cut to the
// length their container states, so that an encoder's end padding stays out) into `output` as
// AAC-LC at 192 kb/s in MP4, with no edit list:
// - with `preroll` (the kPrerollSamples the stream decodes to just before its end), as the stream's
//   continuation: the output's first packet follows the stream's last one as the stream's own next
//   packet would, so that joined by stream copy the two play without a seam. The stream's last
//   packet must have been encoded with what follows it (a segment of the one encoder, not a file
//   encoded on its own).
// - without, as the start of a stream: the encoder's priming is plain audio in front, as in the
//   one encoder's first segment.
// Stopped once it has made no progress (see FfmpegRun::stall_timeout) for the run's stall time-out. An existing `output` is
// replaced.
std::expected<void, std::string> encode_continuation(std::span<const std::filesystem::path> pieces, std::span<const float> preroll,
                                                     const std::filesystem::path& output, const FfmpegRun& run = {});

// One piece of a continuation: a file, or (no file) that many samples of silence standing for
// audio that could not be read.
struct ContinuationPiece {
  std::filesystem::path file;
  std::uint64_t silence_samples = 0;
};
std::expected<void, std::string> encode_continuation(std::span<const ContinuationPiece> pieces, std::span<const float> preroll,
                                                     const std::filesystem::path& output, const FfmpegRun& run = {});

// Joins `inputs` (MP4 files of one stream layout) in order into `output` without re-encoding,
// replacing `output` when it exists. Errors: "No input files to merge", "Input file missing: {}",
// "FFmpeg not found. Please install FFmpeg to finalize recordings.", "FFmpeg concat failed: {}",
// "Merged audio file was not created: {}", or the system's text.
//
// `skip_leading_samples` (at `sample_rate`) marks that much of the joined stream's start as the
// encoder's priming, to be skipped by players (an edit list, not a cut): for inputs that are the
// segments of one continuous stream, whose first segment holds the priming as plain audio.
// Stopped once it has made no progress (see FfmpegRun::stall_timeout) for the run's stall time-out, or at its merge time-out.
std::expected<void, std::string> merge_audio_files(std::span<const std::filesystem::path> inputs, const std::filesystem::path& output,
                                                   const FfmpegRun& run = {}, std::uint32_t skip_leading_samples = 0,
                                                   std::uint32_t sample_rate = 48000);

// The line of FFmpeg's concat list for one input: "file '<path>'\n", a quote in the path written
// as '\''.
std::string concat_list_line(const std::filesystem::path& canonical_input);

// Where a result is written before it is renamed into place: "." + its name + ".partial".
std::filesystem::path partial_path_for(const std::filesystem::path& output);

}  // namespace app_lib::audio::encode_ffmpeg
