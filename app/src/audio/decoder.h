// Decoded audio files and their conversion to what the recognisers take.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace app_lib::audio::decoder {

// Called with a whole percentage and a message, in piece order, on the converting thread.
using ProgressCallback = std::function<void(std::uint32_t percent, const std::string& message)>;

struct DecodedAudio {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // Mono 16 kHz samples within [-1, 1]. Inputs of more than five minutes at 48 kHz are converted
  // in parallel one-minute pieces joined by 100 ms cross-fades, reporting progress; a failed piece
  // falls back to one pass. Fails only when the audio cannot be converted at all.
  std::expected<std::vector<float>, std::string> to_whisper_format_with_progress(const ProgressCallback& progress = {}) const;
};

// Converts one piece of the parallel path (`resample` unless a test makes a piece fail).
using PieceConverter =
    std::function<std::expected<std::vector<float>, std::string>(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate)>;

// to_whisper_format_with_progress with the per-piece converter given.
std::expected<std::vector<float>, std::string> to_whisper_format(const DecodedAudio& audio, const ProgressCallback& progress,
                                                                 const PieceConverter& convert_piece);

// The rate the recognisers take.
inline constexpr std::uint32_t kWhisperRate = 16000;
// Mono inputs longer than this take the parallel path.
inline constexpr std::size_t kLargeFileSamples = 14'400'000;

}  // namespace app_lib::audio::decoder
