// Real speech for tests: espeak-ng's voice, brought to the 16 kHz mono the speech engines take.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::test_support {

// The sample rate the speech engines take.
inline constexpr int kSpeechRate = 16000;

struct MonoAudio {
  std::vector<float> samples; // in [-1, 1]
  int rate = 0;               // samples per second
};

// Runs `espeak-ng -w <wav> <text>`, writing <wav>. Fails when espeak-ng is missing or fails.
std::expected<void, std::string> espeak_to_wav(std::string_view text,
                                               const std::filesystem::path &wav);

// Reads a WAV file; of a file with several channels, keeps the first.
std::expected<MonoAudio, std::string> read_wav(const std::filesystem::path &wav);

// Converts mono audio between sample rates. A windowed-sinc low-pass at the lower Nyquist frequency
// keeps what lies above it from folding back into the speech band when the rate goes down.
std::vector<float> resample(std::span<const float> samples, int from_rate, int to_rate);

// Speaks text with espeak-ng and returns it at kSpeechRate. The WAV goes into dir, which the caller
// owns.
std::expected<std::vector<float>, std::string> speak(std::string_view text,
                                                     const std::filesystem::path &dir);

} // namespace brisel_core::test_support
