#include "engines/tolmar/features.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "engines/tolmar/file_read.h"
#include "text/unicode.h"

namespace brisel_core::engines::tolmar::model {

namespace fs = std::filesystem;

namespace {

std::uint32_t read_le(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// The dimensions between the parentheses of the header's shape; parts that are not an unsigned
// decimal number (the empty part after a trailing comma) are skipped.
std::vector<std::size_t> shape_dims(std::string_view inside) {
  std::vector<std::size_t> dims;
  std::size_t start = 0;
  while (start <= inside.size()) {
    std::size_t comma = inside.find(',', start);
    if (comma == std::string_view::npos) comma = inside.size();
    std::string_view part = inside.substr(start, comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    bool digits = !part.empty() && part.size() <= 19;
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (digits) dims.push_back(static_cast<std::size_t>(std::stoull(std::string(part))));
    start = comma + 1;
  }
  return dims;
}

// FFTW's planner is not thread-safe: the plan is made under this lock.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

// The helpers below take and give vectors by value only inside the two entry points, into which
// they are always inlined: the calling convention the compiler warns about is never used.
#pragma GCC diagnostic ignored "-Wpsabi"

// The features are computed for eight frames side by side, one frame per lane of vectors of W
// floats: one vector of 8 on processors with AVX2 and FMA, else two of 4.
template <std::size_t W>
struct Vectors;
template <>
struct Vectors<4> {
  typedef float lanes __attribute__((vector_size(16)));
  typedef std::int32_t mask __attribute__((vector_size(16)));
  typedef std::uint32_t bits __attribute__((vector_size(16)));
};
template <>
struct Vectors<8> {
  typedef float lanes __attribute__((vector_size(32)));
  typedef std::int32_t mask __attribute__((vector_size(32)));
  typedef std::uint32_t bits __attribute__((vector_size(32)));
};
template <std::size_t W>
using Lanes = typename Vectors<W>::lanes;
template <std::size_t W>
using Mask = typename Vectors<W>::mask;
template <std::size_t W>
using Bits = typename Vectors<W>::bits;
using Quad = Lanes<4>;

template <std::size_t W>
[[gnu::always_inline]] inline Lanes<W> load(const float* at) {
  Lanes<W> v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <std::size_t W>
[[gnu::always_inline]] inline void store(float* at, Lanes<W> v) {
  std::memcpy(at, &v, sizeof v);
}

// The one 512-point transform plan of the process, made on first use: FFTW executes a plan on
// other arrays of the same alignment from any thread, while planning costs as much as many runs.
fftwf_plan transform_plan() {
  static const fftwf_plan plan = [] {
    std::lock_guard lock(planner_lock());
    float* in = fftwf_alloc_real(kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(kBins);
    fftwf_plan made = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in, out, FFTW_ESTIMATE);
    fftwf_free(out);
    fftwf_free(in);
    return made;
  }();
  return plan;
}

// Natural log of lanes that are positive normal numbers: x = 2^e * m with m in [sqrt(1/2),
// sqrt(2)), and log m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.1716, by its series to s^7
// (the next term is below 3e-8). Within 2 ulp of the library's log; other lanes give garbage.
template <std::size_t W>
[[gnu::always_inline]] inline Lanes<W> log_lanes(Lanes<W> x) {
  // The bit arithmetic is unsigned, so that it wraps in the lanes whose garbage is discarded
  // (negative numbers, say) instead of overflowing; the exponent's shift is the signed one.
  const Bits<W> bits = reinterpret_cast<Bits<W>>(x);
  const Mask<W> e = reinterpret_cast<Mask<W>>(bits - 0x3f3504f3u) >> 23;
  const Lanes<W> m = reinterpret_cast<Lanes<W>>(bits - (reinterpret_cast<Bits<W>>(e) << 23));
  const Lanes<W> s = (m - 1.0f) / (m + 1.0f);
  const Lanes<W> z = s * s;
  const Lanes<W> series = 2.0f + z * (0.6666666666666667f + z * (0.4f + z * 0.2857142857142857f));
  const Lanes<W> exponent = __builtin_convertvector(e, Lanes<W>);
  // ln 2 in two parts, so that the exponent's share is exact.
  return exponent * 0.693359375f + (s * series + exponent * -2.12194440e-4f);
}

// Whether every lane of a comparison's result is true.
template <std::size_t W>
[[gnu::always_inline]] inline bool all_lanes(Mask<W> m) {
  Mask<4> quad;
  if constexpr (W == 4) {
    quad = m;
  } else {
    quad = __builtin_shufflevector(m, m, 0, 1, 2, 3) & __builtin_shufflevector(m, m, 4, 5, 6, 7);
  }
  return __builtin_ia32_movmskps(reinterpret_cast<Quad>(quad)) == 0xF;
}

// log(energy + 2^-24) of each lane, as the library's log answers it: the fast form for normal
// numbers, and for the rest (energies that are not finite, or not positive from a filter bank
// with negative weights) infinity for infinity, minus infinity for zero, otherwise not a number.
// A bank of non-negative weights over finite powers only ever gives the first kind, so the rest
// is sorted out behind one branch that is not taken.
template <std::size_t W>
[[gnu::always_inline]] inline Lanes<W> log_energy(Lanes<W> energy) {
  energy += 5.9604645e-8f;
  const Mask<W> normal = (energy >= FLT_MIN) & (energy <= FLT_MAX);
  const Lanes<W> fast = log_lanes<W>(energy);
  if (all_lanes<W>(normal)) [[likely]] return fast;
  const Lanes<W> infinity = Lanes<W>{} + std::numeric_limits<float>::infinity();
  const Lanes<W> other =
      energy == infinity ? infinity : energy == 0.0f ? -infinity : Lanes<W>{} + std::numeric_limits<float>::quiet_NaN();
  return normal ? fast : other;
}

// The bins where each band's filter is not zero: a triangle spans a few of the 257. Summing from
// zero, a zero weight times a finite power adds +0 and changes nothing.
std::vector<std::pair<std::size_t, std::size_t>> filter_spans(const Frontend& frontend) {
  std::vector<std::pair<std::size_t, std::size_t>> spans(frontend.n_mels, {0, 0});
  for (std::size_t m = 0; m < frontend.n_mels; ++m) {
    const float* filter = frontend.mel_filters.data() + m * kBins;
    std::size_t lo = 0, hi = kBins;
    while (lo < kBins && filter[lo] == 0.0f) ++lo;
    while (hi > lo && filter[hi - 1] == 0.0f) --hi;
    spans[m] = {lo, hi};
  }
  return spans;
}

// A spectrum buffer per lane, each aligned as the plan's arrays are (a multiple of 8 bins apart).
constexpr std::size_t kSpectrumStride = (kBins + 7) / 8 * 8;

}  // namespace

std::expected<NpyArray, Error> read_npy_f32_2d(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string& b = *bytes;
  static constexpr char kMagic[] = "\x93NUMPY";
  if (b.size() < 12 || b.compare(0, 6, kMagic, 6) != 0) return std::unexpected(Error("not an .npy file"));
  const bool v1 = static_cast<unsigned char>(b[6]) == 1;
  const std::size_t header_len = v1 ? read_le(b, 8, 2) : read_le(b, 8, 4);
  const std::size_t text_start = v1 ? 10 : 12;
  if (b.size() < text_start + header_len) return std::unexpected(Error("short .npy header"));
  const std::string_view header(b.data() + text_start, header_len);
  if (!text::is_valid_utf8(header)) return std::unexpected(Error("invalid utf-8 in .npy header"));
  if (header.find("<f4") == std::string_view::npos || header.find("'fortran_order': True") != std::string_view::npos) {
    return std::unexpected(Error(fmt::format("unsupported .npy layout: {}", header)));
  }
  const std::size_t shape_at = header.find("'shape':");
  if (shape_at == std::string_view::npos) return std::unexpected(Error("no shape in .npy header"));
  const std::size_t open = header.find('(', shape_at);
  const std::size_t close = open == std::string_view::npos ? open : header.find(')', open);
  if (close == std::string_view::npos) return std::unexpected(Error("bad shape"));
  const auto dims = shape_dims(header.substr(open + 1, close - open - 1));
  if (dims.size() != 2) return std::unexpected(Error(fmt::format("expected a 2-D array, got [{}]", fmt::join(dims, ", "))));
  const std::size_t data_at = text_start + header_len;
  const std::size_t actual = b.size() - data_at;
  // In 128 bits, so that an absurd shape cannot wrap round to the file's size.
  const unsigned __int128 expected = static_cast<unsigned __int128>(dims[0]) * dims[1] * 4;
  if (actual != expected) {
    return std::unexpected(Error(fmt::format("mel filter data has {} bytes, expected {}", actual, fmt::to_string(expected))));
  }
  NpyArray out{dims[0], dims[1], std::vector<float>(dims[0] * dims[1])};
  for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = std::bit_cast<float>(read_le(b, data_at + 4 * i, 4));
  return out;
}

std::array<float, kFftSize> padded_window() {
  std::array<float, kFftSize> window{};
  for (std::size_t n = 0; n < 400; ++n) {
    const float w = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(n) / 399.0f);
    std::uint32_t bits = std::bit_cast<std::uint32_t>(w);
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    window[56 + n] = std::bit_cast<float>(bits);
  }
  return window;
}

namespace {

// |X|^2 of bins k..k+3 of four spectra (`stride` complex values apart), turned so that lane j of
// each of the four results is spectrum j's.
[[gnu::always_inline]] inline std::array<Quad, 4> power_of_four(const float* c, std::size_t stride, std::size_t k) {
  Quad p[4];
  for (std::size_t j = 0; j < 4; ++j) {
    const float* at = c + 2 * (j * stride + k);
    const Quad low = load<4>(at), high = load<4>(at + 4);
    const Quad re = __builtin_shufflevector(low, high, 0, 2, 4, 6);
    const Quad im = __builtin_shufflevector(low, high, 1, 3, 5, 7);
    p[j] = re * re + im * im;
  }
  const Quad a = __builtin_shufflevector(p[0], p[1], 0, 4, 1, 5);
  const Quad b = __builtin_shufflevector(p[2], p[3], 0, 4, 1, 5);
  const Quad d = __builtin_shufflevector(p[0], p[1], 2, 6, 3, 7);
  const Quad e = __builtin_shufflevector(p[2], p[3], 2, 6, 3, 7);
  return {__builtin_shufflevector(a, b, 0, 1, 4, 5), __builtin_shufflevector(a, b, 2, 3, 6, 7), __builtin_shufflevector(d, e, 0, 1, 4, 5),
          __builtin_shufflevector(d, e, 2, 3, 6, 7)};
}

// The features of G x W frames at a time, in G vectors of W lanes; inlined into the entry points
// below, so that each is compiled for its own processors.
template <std::size_t W, std::size_t G>
[[gnu::always_inline]] inline Features features_in_lanes(const Frontend& frontend, std::span<const float> x) {
  using V = Lanes<W>;
  constexpr std::size_t S = W * G;  // frames in a step
  const std::size_t n = x.size();
  Features out;
  out.valid = n / kHop;
  out.frames = out.valid + 1;
  const std::size_t frames = out.frames;
  const std::size_t mels = frontend.n_mels;
  const std::size_t v = out.valid;
  out.values.resize(mels * frames);
  float* const values = out.values.data();

  const auto spans = filter_spans(frontend);
  // Each band's non-zero weights, one after another, each repeated in W lanes: the sums over a
  // span then read them as they read the powers, with no broadcast.
  std::vector<float> weights;
  for (std::size_t m = 0; m < mels; ++m) {
    for (std::size_t bin = spans[m].first; bin < spans[m].second; ++bin) weights.insert(weights.end(), W, frontend.mel_filters[m * kBins + bin]);
  }
  // The window is zero outside [first, last): the rest of each frame stays zero.
  std::size_t first = 0, last = kFftSize;
  while (first < kFftSize && frontend.window[first] == 0.0f) ++first;
  while (last > first && frontend.window[last - 1] == 0.0f) --last;
  const float* __restrict window = frontend.window.data();

  const fftwf_plan plan = transform_plan();
  std::unique_ptr<float, decltype(&fftwf_free)> in(fftwf_alloc_real(kFftSize * S), &fftwf_free);
  std::unique_ptr<fftwf_complex, decltype(&fftwf_free)> spectra(fftwf_alloc_complex(kSpectrumStride * S), &fftwf_free);
  std::fill_n(in.get(), kFftSize * S, 0.0f);
  // The power of every bin for the S frames of a step, frame j in place j. (Held as floats: a
  // container of vectors need not keep their alignment.)
  std::vector<float> power(kBins * S);

  // The signal after pre-emphasis, 256 points of silence before it: y[0] = x[0], y[s] = x[s] -
  // 0.97 x[s - 1].
  auto emphasised = [&](std::ptrdiff_t s) {
    if (s < 0 || s >= static_cast<std::ptrdiff_t>(n)) return 0.0f;
    return s == 0 ? x[0] : x[s] - 0.97f * x[s - 1];
  };
  for (std::size_t t0 = 0; t0 < frames; t0 += S) {
    const std::size_t count = std::min(S, frames - t0);
    for (std::size_t j = 0; j < S; ++j) {
      float* __restrict frame = in.get() + j * kFftSize;
      fftwf_complex* spectrum = spectra.get() + j * kSpectrumStride;
      if (j >= count) {
        std::fill_n(reinterpret_cast<float*>(spectrum), 2 * kBins, 0.0f);
        continue;
      }
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(kHop * (t0 + j)) - 256;
      if (start + static_cast<std::ptrdiff_t>(first) >= 1 && start + static_cast<std::ptrdiff_t>(last) <= static_cast<std::ptrdiff_t>(n)) {
        const float* __restrict s = x.data() + start;
        std::size_t k = first;
        for (; k + W <= last; k += W) store<W>(frame + k, (load<W>(s + k) - 0.97f * load<W>(s + k - 1)) * load<W>(window + k));
        for (; k < last; ++k) frame[k] = (s[k] - 0.97f * s[k - 1]) * window[k];
      } else {
        for (std::size_t k = first; k < last; ++k) frame[k] = emphasised(start + static_cast<std::ptrdiff_t>(k)) * window[k];
      }
      fftwf_execute_dft_r2c(plan, frame, spectrum);
    }

    // |X|^2, turned so that each bin holds its S frames: four frames and four bins at a time.
    const float* __restrict c = reinterpret_cast<const float*>(spectra.get());
    float* __restrict powers = power.data();
    std::size_t k = 0;
    for (; k + 4 <= kBins; k += 4) {
      std::array<Quad, 4> quads[S / 4];
      for (std::size_t q = 0; q < S / 4; ++q) quads[q] = power_of_four(c + 2 * 4 * q * kSpectrumStride, kSpectrumStride, k);
      for (std::size_t i = 0; i < 4; ++i) {
        if constexpr (W == 4) {
          for (std::size_t q = 0; q < S / 4; ++q) store<4>(powers + (k + i) * S + 4 * q, quads[q][i]);
        } else {
          static_assert(S == 8);
          store<W>(powers + (k + i) * S, __builtin_shufflevector(quads[0][i], quads[1][i], 0, 1, 2, 3, 4, 5, 6, 7));
        }
      }
    }
    for (; k < kBins; ++k) {
      for (std::size_t j = 0; j < S; ++j) {
        const float* at = c + 2 * (j * kSpectrumStride + k);
        powers[k * S + j] = at[0] * at[0] + at[1] * at[1];
      }
    }

    // Each band's energy for the S frames, into the band's row; the logs are taken row by row
    // below, where the row is at hand for its normalisation too. A weight read serves the G
    // vectors of the step.
    // (The pointers are held apart from their containers, which the stores might otherwise change
    // for all the compiler knows, and the energies stay in registers.)
    const float* __restrict weight = weights.data();
    float* __restrict band = values + t0;
    for (std::size_t m = 0; m < mels; ++m, band += frames) {
      V energy[G] = {};
      for (std::size_t bin = spans[m].first; bin < spans[m].second; ++bin, weight += W) {
        const V w = load<W>(weight);
        for (std::size_t g = 0; g < G; ++g) energy[g] += w * load<W>(powers + bin * S + g * W);
      }
      if (count == S) {
        for (std::size_t g = 0; g < G; ++g) store<W>(band + g * W, energy[g]);
      } else {
        float lanes[S];
        for (std::size_t g = 0; g < G; ++g) store<W>(lanes + g * W, energy[g]);
        std::copy_n(lanes, count, band);
      }
    }
  }

  // Each band's logs over its valid frames, normalised (sample deviation); the last frame is zero.
  // Lane j of the sum adds frames j, j + W, ... in order, the last few lanes of a row masked off.
  Mask<W> tail;
  for (std::size_t j = 0; j < W; ++j) tail[j] = j < v % W ? -1 : 0;
  for (std::size_t m = 0; m < mels; ++m) {
    float* band = out.values.data() + m * frames;
    V sums{};
    std::size_t t = 0;
    for (; t + W <= v; t += W) {
      const V logs = log_energy<W>(load<W>(band + t));
      store<W>(band + t, logs);
      sums += logs;
    }
    if (t < v) {
      V rest = Lanes<W>{} + 1.0f;
      for (std::size_t j = 0; t + j < v; ++j) rest[j] = band[t + j];
      const V logs = log_energy<W>(rest);
      for (std::size_t j = 0; t + j < v; ++j) band[t + j] = logs[j];
      sums += reinterpret_cast<V>(reinterpret_cast<Mask<W>>(logs) & tail);
    }
    float sum = 0.0f;
    for (std::size_t j = 0; j < W; ++j) sum += sums[j];
    const float mean = sum / static_cast<float>(v);
    V squares{};
    for (t = 0; t + W <= v; t += W) {
      const V d = load<W>(band + t) - mean;
      squares += d * d;
    }
    float square_sum = 0.0f;
    for (std::size_t j = 0; j < W; ++j) square_sum += squares[j];
    for (; t < v; ++t) square_sum += (band[t] - mean) * (band[t] - mean);
    // One division for the band, a product per frame: within an ulp of dividing each.
    const float scale = 1.0f / (std::sqrt(square_sum / static_cast<float>(v - 1)) + 0.00001f);
    for (t = 0; t + W <= v; t += W) store<W>(band + t, (load<W>(band + t) - mean) * scale);
    for (; t < v; ++t) band[t] = (band[t] - mean) * scale;
    band[v] = 0.0f;
  }
  return out;
}

__attribute__((target("arch=x86-64-v3"))) Features features_in_eights(const Frontend& frontend, std::span<const float> x) {
  return features_in_lanes<8, 1>(frontend, x);
}

}  // namespace

Features log_mel_features_in_fours(const Frontend& frontend, std::span<const float> x) { return features_in_lanes<4, 2>(frontend, x); }

Features log_mel_features(const Frontend& frontend, std::span<const float> x) {
  static const bool eights = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return eights ? features_in_eights(frontend, x) : log_mel_features_in_fours(frontend, x);
}

}  // namespace brisel_core::engines::tolmar::model
