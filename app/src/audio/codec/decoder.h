// Decoding stored audio and video files into memory, and converting the result to what the
// recognisers take.
//
// Most files are decoded directly with the FFmpeg libraries. A fixed list of formats, and any file
// the libraries cannot probe or find an audio track in, is first converted to a temporary WAV file
// beside the input by the ffmpeg program. Files are outside input: a damaged or hostile one ends
// in an error text, never a crash or a hang (the conversion has a time limit, the decoded size a
// cap, and both stop on the cancel token).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/typed_error.h"
#include "sync/cancel_token.h"

namespace app_lib::audio::decoder {

// Called with a whole percentage and a message, in piece order, on the converting thread.
using ProgressCallback = std::function<void(std::uint32_t percent, const std::string& message)>;

struct DecodedAudio {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  double duration_seconds = 0.0;  // (samples / channels, whole frames) / sample_rate

  // Mono 16 kHz samples within [-1, 1]. Inputs of more than five minutes at 48 kHz are converted
  // in parallel one-minute pieces joined by 100 ms cross-fades, reporting progress; a failed piece
  // falls back to one pass. Fails only when the audio cannot be converted at all. Called on an
  // rvalue it uses up `samples` as it goes, and holds no more than `held_samples` says.
  std::expected<std::vector<float>, std::string> to_whisper_format_with_progress(const ProgressCallback& progress = {}) const&;
  std::expected<std::vector<float>, std::string> to_whisper_format_with_progress(const ProgressCallback& progress = {}) &&;
};

// Converts one piece of the parallel path (`resample` unless a test makes a piece fail).
using PieceConverter =
    std::function<std::expected<std::vector<float>, std::string>(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate)>;

// to_whisper_format_with_progress with the per-piece converter given; the audio passed by move is
// used up as it goes.
std::expected<std::vector<float>, std::string> to_whisper_format(DecodedAudio audio, const ProgressCallback& progress,
                                                                 const PieceConverter& convert_piece);

// The most samples a decode of `decoded` samples (all channels) and its conversion to the
// recognisers' format hold at once, at any step: the decoded audio with its mono mix, the mono mix
// with the converted pieces, or the pieces with the joined result; plus the fixed working blocks.
// The decoder's bound is checked against this, so it bounds what an import really holds.
std::uint64_t held_samples(std::uint64_t decoded, std::uint32_t sample_rate, std::uint16_t channels);

// The rate the recognisers take.
inline constexpr std::uint32_t kWhisperRate = 16000;
// Mono inputs longer than this take the parallel path.
inline constexpr std::size_t kLargeFileSamples = 14'400'000;

// --- Reading files ---

// Where the ffmpeg program is, or none.
using FfmpegLocator = std::function<std::optional<std::filesystem::path>()>;

struct DecodeOptions {
  // Empty: the program's own search, done once per process.
  FfmpegLocator find_ffmpeg;
  // Stops a conversion or a decode between packets ("Audio decoding cancelled"). Null: none.
  const brisel_core::sync::CancelToken* cancel = nullptr;
  // A conversion may take this long, plus the second amount for each MiB of input; then it is
  // ended. Generous: ffmpeg turns an hour of any codec into WAV in well under a minute.
  std::chrono::milliseconds conversion_base_limit{60'000};
  std::chrono::milliseconds conversion_limit_per_mib{10'000};
  // The most samples the decode and its conversion may hold at once (`held_samples` of what the
  // file decodes to); none: half of the machine's memory in samples.
  std::optional<std::uint64_t> max_samples;
};

// Decodes `path` whole at its own rate and channel count; a file the libraries cannot read is
// retried once through ffmpeg when it is there. Blocks; progress comes on this thread.
std::expected<DecodedAudio, std::string> decode_audio_file_with_progress(const std::filesystem::path& path,
                                                                        const ProgressCallback& progress = {},
                                                                        const DecodeOptions& options = {});

// A file decoded straight to the recognisers' format.
struct WhisperAudio {
  std::vector<float> samples;  // 16 kHz mono within [-1, 1], as to_whisper_format_with_progress gives
  std::uint32_t sample_rate = 0;  // of the file
  std::uint16_t channels = 0;     // of the file
  double duration_seconds = 0.0;  // at the file's rate, as DecodedAudio's
};

// Decodes `path` and converts it to 16 kHz mono as it goes (a single pass of the same converter):
// it holds the result and a few fixed blocks, never the file decoded at its own rate, and the
// decode's bound (`max_samples`) counts those. Otherwise as decode_audio_file_with_progress.
std::expected<WhisperAudio, std::string> decode_audio_file_to_whisper_format(const std::filesystem::path& path,
                                                                            const ProgressCallback& progress = {},
                                                                            const DecodeOptions& options = {});

// Why one decode attempt failed, as far as the retry through ffmpeg must know: the first four are
// files the libraries cannot read, which ffmpeg may still convert.
enum class DecodeFailure {
  NotMedia,          // the probe read no container: "Failed to probe audio format: {cause}"
  DamagedHeader,     // the probe knew the format, not its header: the same text, cut short or damaged
  NoAudioTrack,      // "No audio track found in file"
  NoDecoder,         // "Failed to create decoder: ..."
  ConversionFailed,  // ffmpeg ran and ended in failure
  Unreadable,        // the audio track does not decode: no sample rate, no samples
  Other,             // cancelled, too long, no ffmpeg, a file-system failure, ...
};
using DecodeError = brisel_core::error::TypedError<DecodeFailure>;

// One attempt; with `convert_first` the file goes through ffmpeg before it is decoded.
std::expected<DecodedAudio, DecodeError> decode_audio_file_inner(const std::filesystem::path& path, const ProgressCallback& progress,
                                                                 bool convert_first, const DecodeOptions& options = {});

// A file that exists for one decode; removed when this goes.
class TemporaryWav {
 public:
  explicit TemporaryWav(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryWav(TemporaryWav&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryWav& operator=(TemporaryWav&&) = delete;
  TemporaryWav(const TemporaryWav&) = delete;
  ~TemporaryWav();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Converts `path` to 16-bit PCM WAV in ".brisel_decode_XXXXXX.wav" beside it with ffmpeg.
std::expected<TemporaryWav, DecodeError> convert_to_wav_with_ffmpeg(const std::filesystem::path& path, const ProgressCallback& progress,
                                                                   const DecodeOptions& options = {});

// Whether the extension (any letter case) is one that goes through ffmpeg first.
bool converted_before_decoding(const std::filesystem::path& path);

// How long converting an input of this many bytes may take.
std::chrono::milliseconds conversion_time_limit(std::uint64_t input_bytes, const DecodeOptions& options);

// The program's ffmpeg (ffmpeg::find_ffmpeg_path), used when no locator is given: searched on the
// first call and kept for the process, never in the working directory.
std::optional<std::filesystem::path> locate_ffmpeg_on_path();

}  // namespace app_lib::audio::decoder
