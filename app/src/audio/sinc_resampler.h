// A windowed-sinc sample-rate converter for one channel, fed in fixed blocks.
//
// The conversion keeps time exact: output sample j is the input signal at input position
// j * from_rate / to_rate, computed with integer arithmetic, so nothing drifts over an hour. The
// content is not delayed; instead an output is given out once the half of the kernel that lies
// ahead of it has arrived, and `flush` gives out the rest against silence. Over a whole stream
// the output therefore holds exactly ceil(inputs * to_rate / from_rate) samples, however the
// input was cut into blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::audio::sinc_resampler {

enum class Interpolation { Linear, Cubic };

// The filter design. The kernel spans `sinc_len` input samples; the sinc is tabulated at
// `oversampling_factor` points per input sample and interpolated between them.
struct SincParameters {
  std::size_t sinc_len = 256;
  std::size_t oversampling_factor = 256;
  double f_cutoff = 0.95;  // of the Nyquist frequency of the lower of the two rates
  Interpolation interpolation = Interpolation::Linear;
  // The window is always the squared Blackman-Harris window.
};

// One row of the parameter table, chosen by the ratio to_rate / from_rate.
struct Band {
  std::string_view name;      // "High-quality upsampling", ...
  std::string_view strategy;  // "High-quality upsampling (sinc_len=512, Cubic interpolation)", ...
  SincParameters parameters;
};

// The row for `ratio`; equal rates take the small-upsampling row (callers copy instead).
Band band_for_ratio(double ratio);

// The largest ratio either way that the converter accepts.
inline constexpr double kMaxRatio = 256.0;

class SincResampler {
 public:
  // A converter for blocks of exactly `chunk_size` samples. Fails for a rate of 0, a ratio past
  // kMaxRatio either way, a chunk size of 0 or a sinc length that is 0 or odd.
  static std::expected<SincResampler, std::string> create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                          const SincParameters& parameters, std::size_t chunk_size);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  std::size_t chunk_size() const;
  double ratio() const;

  // Converts one block and appends what is ready to `out`. A block of another length fails, and
  // then nothing of it was taken.
  std::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out);

  // Converts `block` of any length and appends what is ready to `out`: a stream fed in pieces of
  // any size gives the same output as one fed whole.
  void take(std::span<const float> block, std::vector<float>& out);

  // Appends every output still owed for the input taken so far, as if silence followed, and starts
  // a new stream.
  void flush(std::vector<float>& out);

  // Outputs that flush would append now.
  std::size_t pending_output() const;

 private:
  friend std::expected<std::vector<float>, std::string> convert(std::span<const float> samples, std::uint32_t from_rate,
                                                                std::uint32_t to_rate, const SincParameters& parameters);
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How much of the input `convert` hands the converter at a time.
inline constexpr std::size_t kConvertBlock = std::size_t{1} << 16;

// Converts a whole buffer: ceil(n * to_rate / from_rate) samples, or the error of
// `SincResampler::create`. An empty buffer gives an empty result. Besides the output it holds
// at most kConvertBlock input samples of its own.
std::expected<std::vector<float>, std::string> convert(std::span<const float> samples, std::uint32_t from_rate,
                                                       std::uint32_t to_rate, const SincParameters& parameters);

}  // namespace app_lib::audio::sinc_resampler
