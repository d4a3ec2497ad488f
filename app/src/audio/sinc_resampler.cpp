#include "audio/sinc_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

namespace app_lib::audio::sinc_resampler {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Per-phase kernels are worked out once per converter when they fit in this many floats (4 MiB);
// past it each output interpolates the table itself.
constexpr std::size_t kMaxPhaseKernelFloats = std::size_t{1} << 20;

double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  return std::sin(kPi * x) / (kPi * x);
}

// The squared Blackman-Harris window over u in [0, 1].
double blackman_harris2(double u) {
  const double w = 0.35875 - 0.48829 * std::cos(2 * kPi * u) + 0.14128 * std::cos(4 * kPi * u) - 0.01168 * std::cos(6 * kPi * u);
  return w * w;
}

// The tabulated kernel: rows for the fractions p / K, p from -1 to K + 1 (the outer two only serve
// cubic interpolation at the edges), each of `sinc_len` taps scaled to a DC gain of exactly 1.
struct Table {
  std::size_t taps = 0;
  std::size_t factor = 0;
  std::vector<float> values;
  const float* row(long p) const { return values.data() + static_cast<std::size_t>(p + 1) * taps; }
};

std::shared_ptr<const Table> build_table(std::size_t taps, std::size_t factor, double cutoff) {
  auto table = std::make_shared<Table>();
  table->taps = taps;
  table->factor = factor;
  table->values.resize((factor + 3) * taps);
  const double half = static_cast<double>(taps / 2);
  std::vector<double> row(taps);
  for (long p = -1; p <= static_cast<long>(factor) + 1; ++p) {
    const double frac = static_cast<double>(p) / static_cast<double>(factor);
    double sum = 0;
    for (std::size_t k = 0; k < taps; ++k) {
      const double d = static_cast<double>(k) - half + 1.0 - frac;
      row[k] = cutoff * sinc(cutoff * d) * blackman_harris2((d + half) / static_cast<double>(taps));
      sum += row[k];
    }
    float* target = table->values.data() + static_cast<std::size_t>(p + 1) * taps;
    for (std::size_t k = 0; k < taps; ++k) target[k] = static_cast<float>(row[k] / sum);
  }
  return table;
}

// Tables are shared by every converter with the same design; building one costs milliseconds.
std::shared_ptr<const Table> shared_table(std::size_t taps, std::size_t factor, double cutoff) {
  static std::mutex mutex;
  static std::map<std::tuple<std::size_t, std::size_t, double>, std::shared_ptr<const Table>> tables;
  std::lock_guard lock(mutex);
  auto& slot = tables[{taps, factor, cutoff}];
  if (!slot) slot = build_table(taps, factor, cutoff);
  return slot;
}

// Weights of the rows around a fraction: linear uses rows p0 and p0 + 1, cubic (Lagrange through
// four points) rows p0 - 1 to p0 + 2.
struct RowWeights {
  long first = 0;
  int count = 0;
  double weight[4] = {0, 0, 0, 0};
};

RowWeights row_weights(double frac, std::size_t factor, Interpolation interpolation) {
  const double x = frac * static_cast<double>(factor);
  const double p0 = std::floor(x);
  const double a = x - p0;
  RowWeights w;
  if (interpolation == Interpolation::Linear) {
    w.first = static_cast<long>(p0);
    w.count = 2;
    w.weight[0] = 1.0 - a;
    w.weight[1] = a;
  } else {
    w.first = static_cast<long>(p0) - 1;
    w.count = 4;
    w.weight[0] = -a * (a - 1) * (a - 2) / 6;
    w.weight[1] = (a + 1) * (a - 1) * (a - 2) / 2;
    w.weight[2] = -(a + 1) * a * (a - 2) / 2;
    w.weight[3] = (a + 1) * a * (a - 1) / 6;
  }
  return w;
}

// The converter's inner loop. Sixteen running sums in two vector registers; on processors with
// AVX2 and FMA a clone for them is picked when the program loads.
using Lanes = float __attribute__((vector_size(32)));

#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float dot(const float* a, const float* b, std::size_t n) {
  Lanes sum0 = {}, sum1 = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes a0, b0, a1, b1;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&a1, a + i + 8, sizeof a1);
    std::memcpy(&b1, b + i + 8, sizeof b1);
    sum0 += a0 * b0;
    sum1 += a1 * b1;
  }
  const Lanes lanes = sum0 + sum1;
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

Band band_for_ratio(double ratio) {
  if (ratio >= 2.0) return {"High-quality upsampling", "High-quality upsampling (sinc_len=512, Cubic interpolation)", {512, 512, 0.95, Interpolation::Cubic}};
  if (ratio >= 1.5) return {"Moderate upsampling", "Moderate upsampling (sinc_len=384, Cubic)", {384, 384, 0.95, Interpolation::Cubic}};
  if (ratio >= 1.0) return {"Small upsampling", "Small upsampling (sinc_len=256, Linear)", {256, 256, 0.95, Interpolation::Linear}};
  if (ratio <= 0.5) return {"Anti-aliased downsampling", "Anti-aliased downsampling (sinc_len=512, Cubic)", {512, 512, 0.95, Interpolation::Cubic}};
  return {"Moderate downsampling", "Moderate downsampling (sinc_len=384, Linear)", {384, 384, 0.95, Interpolation::Linear}};
}

struct SincResampler::State {
  // Output j lies at input position j * step_num / step_den (the reduced from_rate / to_rate).
  std::uint64_t step_num = 1;
  std::uint64_t step_den = 1;
  std::size_t chunk = 0;
  std::size_t taps = 0;
  std::size_t half = 0;
  Interpolation interpolation = Interpolation::Linear;
  std::shared_ptr<const Table> table;
  // One ready kernel per phase (step_den of them), when they fit.
  std::vector<float> phase_kernels;

  // Input from absolute index `buffer_start` on; the stream starts with `half` zeros before 0.
  std::vector<float> buffer;
  std::int64_t buffer_start = 0;
  std::uint64_t taken = 0;     // input samples taken since the stream started
  std::uint64_t next_out = 0;  // index of the next output

  void reset() {
    buffer.assign(half, 0.0f);
    buffer_start = -static_cast<std::int64_t>(half);
    taken = 0;
    next_out = 0;
  }

  float output_at(std::uint64_t position_num) const {
    const auto n0 = static_cast<std::int64_t>(position_num / step_den);
    const auto phase = position_num % step_den;
    const float* input = buffer.data() + (n0 - static_cast<std::int64_t>(half) + 1 - buffer_start);
    if (!phase_kernels.empty()) return dot(input, phase_kernels.data() + phase * taps, taps);
    const auto w = row_weights(static_cast<double>(phase) / static_cast<double>(step_den), table->factor, interpolation);
    double y = 0;
    for (int i = 0; i < w.count; ++i) y += w.weight[i] * dot(input, table->row(w.first + i), taps);
    return static_cast<float>(y);
  }

  // Gives out every output whose last tap lies below `limit` (an absolute input index).
  void emit_until(std::int64_t limit, std::uint64_t last_output, std::vector<float>& out) {
    while (next_out < last_output) {
      const std::uint64_t position_num = next_out * step_num;
      const auto n0 = static_cast<std::int64_t>(position_num / step_den);
      if (n0 + static_cast<std::int64_t>(half) >= limit) break;
      out.push_back(output_at(position_num));
      ++next_out;
    }
    drop_spent_input();
  }

  // What the next output no longer needs.
  void drop_spent_input() {
    const auto n0 = static_cast<std::int64_t>(next_out * step_num / step_den);
    const std::int64_t keep_from = n0 - static_cast<std::int64_t>(half) + 1;
    const std::int64_t spent = std::clamp<std::int64_t>(keep_from - buffer_start, 0, static_cast<std::int64_t>(buffer.size()));
    if (spent > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + spent);
      buffer_start += spent;
    }
  }

  std::uint64_t outputs_for_input(std::uint64_t inputs) const {
    // ceil(inputs * step_den / step_num): every output whose position lies before the input's end.
    return (inputs * step_den + step_num - 1) / step_num;
  }
};

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t from_rate, std::uint32_t to_rate,
                                                                const SincParameters& parameters, std::size_t chunk_size) {
  if (from_rate == 0 || to_rate == 0) return std::unexpected(fmt::format("Invalid sample rates: {} Hz to {} Hz", from_rate, to_rate));
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio) return std::unexpected(fmt::format("Unsupported resampling ratio {}", ratio));
  if (chunk_size == 0) return std::unexpected(std::string("Invalid chunk size 0"));
  if (parameters.sinc_len == 0 || parameters.sinc_len % 2 != 0 || parameters.oversampling_factor == 0) {
    return std::unexpected(fmt::format("Invalid sinc length {}", parameters.sinc_len));
  }
  if (!(parameters.f_cutoff > 0.0 && parameters.f_cutoff <= 1.0)) return std::unexpected(fmt::format("Invalid cut-off {}", parameters.f_cutoff));

  auto state = std::make_unique<State>();
  const std::uint64_t g = std::gcd(from_rate, to_rate);
  state->step_num = from_rate / g;
  state->step_den = to_rate / g;
  state->chunk = chunk_size;
  state->taps = parameters.sinc_len;
  state->half = parameters.sinc_len / 2;
  state->interpolation = parameters.interpolation;
  // Down-sampling moves the cut-off down with the ratio, to the output's Nyquist frequency.
  const double cutoff = parameters.f_cutoff * std::min(1.0, ratio);
  state->table = shared_table(parameters.sinc_len, parameters.oversampling_factor, cutoff);

  if (state->step_den * state->taps <= kMaxPhaseKernelFloats) {
    state->phase_kernels.assign(state->step_den * state->taps, 0.0f);
    for (std::uint64_t phase = 0; phase < state->step_den; ++phase) {
      const auto w = row_weights(static_cast<double>(phase) / static_cast<double>(state->step_den),
                                 state->table->factor, state->interpolation);
      float* kernel = state->phase_kernels.data() + phase * state->taps;
      for (int i = 0; i < w.count; ++i) {
        const float* row = state->table->row(w.first + i);
        for (std::size_t k = 0; k < state->taps; ++k) kernel[k] += static_cast<float>(w.weight[i] * row[k]);
      }
    }
  }
  state->reset();
  return SincResampler(std::move(state));
}

std::size_t SincResampler::chunk_size() const { return state_->chunk; }

double SincResampler::ratio() const {
  return static_cast<double>(state_->step_den) / static_cast<double>(state_->step_num);
}

std::expected<void, std::string> SincResampler::process(std::span<const float> block, std::vector<float>& out) {
  if (block.size() != state_->chunk) {
    return std::unexpected(fmt::format("Invalid input length: expected {} frames, got {}", state_->chunk, block.size()));
  }
  take(block, out);
  return {};
}

void SincResampler::take(std::span<const float> block, std::vector<float>& out) {
  auto& s = *state_;
  s.buffer.insert(s.buffer.end(), block.begin(), block.end());
  s.taken += block.size();
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(block.size()) * ratio()) + 2);
  s.emit_until(static_cast<std::int64_t>(s.taken), s.outputs_for_input(s.taken), out);
}

void SincResampler::flush(std::vector<float>& out) {
  auto& s = *state_;
  // Silence after the end lets the outputs near it see a whole kernel.
  s.buffer.insert(s.buffer.end(), s.half, 0.0f);
  const auto end = static_cast<std::int64_t>(s.taken + s.half);
  s.emit_until(end, s.outputs_for_input(s.taken), out);
  s.reset();
}

std::size_t SincResampler::pending_output() const {
  return static_cast<std::size_t>(state_->outputs_for_input(state_->taken) - state_->next_out);
}

std::expected<std::vector<float>, std::string> convert(std::span<const float> samples, std::uint32_t from_rate,
                                                       std::uint32_t to_rate, const SincParameters& parameters) {
  if (samples.empty()) return std::vector<float>{};
  auto resampler = SincResampler::create(from_rate, to_rate, parameters, std::min(samples.size(), kConvertBlock));
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) * resampler->ratio())) + 2);
  // Fed a block at a time, the converter holds one block of the input besides the output, not a
  // second copy of all of it; the result does not depend on how the input is cut.
  for (std::size_t at = 0; at < samples.size(); at += kConvertBlock) {
    resampler->take(samples.subspan(at, std::min(kConvertBlock, samples.size() - at)), out);
  }
  resampler->flush(out);
  return out;
}

}  // namespace app_lib::audio::sinc_resampler
