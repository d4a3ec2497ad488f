// The Danish model's data side: its mel filter bank file, the analysis window, and the normalised
// log-mel features of one window of 16 kHz mono audio that the encoder takes.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "engines/tolmar/error.h"

namespace brisel_core::engines::tolmar::model {

inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;  // 257
inline constexpr std::size_t kHop = 160;

struct NpyArray {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;  // row-major
};

// Reads a 2-D little-endian float32 C-order .npy file (versions 1 and later).
std::expected<NpyArray, Error> read_npy_f32_2d(const std::filesystem::path& file);

// The symmetric 400-point Hann window with bfloat16-rounded coefficients, centred in 512 points.
std::array<float, kFftSize> padded_window();

// The feature front end: the filter bank (n_mels x 257, row-major) and the analysis window.
struct Frontend {
  std::vector<float> mel_filters;
  std::size_t n_mels = 0;
  std::array<float, kFftSize> window{};
};

struct Features {
  std::vector<float> values;  // n_mels x frames, by band: index m * frames + t
  std::size_t frames = 0;     // F = N / 160 + 1
  std::size_t valid = 0;      // V = F - 1
};

// Features of one window of 320 to 480,000 samples. Each band is normalised over its V valid frames
// and the last frame is zero. Computed for eight frames side by side, in vectors of eight lanes on
// processors with AVX2 and FMA, of four elsewhere.
Features log_mel_features(const Frontend& frontend, std::span<const float> samples);
// The form in vectors of four lanes, which log_mel_features takes on processors without AVX2:
// callable anywhere, so that both forms are checked on any machine.
Features log_mel_features_in_fours(const Frontend& frontend, std::span<const float> samples);

}  // namespace brisel_core::engines::tolmar::model
