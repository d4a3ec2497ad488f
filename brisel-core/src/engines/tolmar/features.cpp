#include "engines/tolmar/features.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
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

// FFTW's planner is not thread-safe: every plan is made and destroyed under this lock.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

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

Features log_mel_features(const Frontend& frontend, std::span<const float> x) {
  const std::size_t n = x.size();
  std::vector<float> b(n + kFftSize, 0.0f);
  if (n > 0) b[256] = x[0];
  for (std::size_t i = 1; i < n; ++i) b[256 + i] = x[i] - 0.97f * x[i - 1];

  Features out;
  out.valid = n / kHop;
  out.frames = out.valid + 1;
  const std::size_t frames = out.frames;
  const std::size_t mels = frontend.n_mels;
  out.values.assign(mels * frames, 0.0f);

  float* in = fftwf_alloc_real(kFftSize);
  fftwf_complex* spectrum = fftwf_alloc_complex(kBins);
  fftwf_plan plan;
  {
    std::lock_guard lock(planner_lock());
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in, spectrum, FFTW_ESTIMATE);
  }
  // Each band's filter is zero outside a short span of bins (a triangle). Summing from 0.0f, a
  // zero weight adds +0 (the power being finite) and changes nothing, so only the span is summed: the same sums, in the
  // same order, at a fraction of the cost.
  std::vector<std::pair<std::size_t, std::size_t>> spans(mels, {0, 0});
  for (std::size_t m = 0; m < mels; ++m) {
    const float* filter = frontend.mel_filters.data() + m * kBins;
    std::size_t lo = 0, hi = kBins;
    while (lo < kBins && filter[lo] == 0.0f) ++lo;
    while (hi > lo && filter[hi - 1] == 0.0f) --hi;
    spans[m] = {lo, hi};
  }
  std::array<float, kBins> power{};
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = b.data() + kHop * t;
    for (std::size_t k = 0; k < kFftSize; ++k) in[k] = frame[k] * frontend.window[k];
    fftwf_execute(plan);
    for (std::size_t k = 0; k < kBins; ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    for (std::size_t m = 0; m < mels; ++m) {
      const float* filter = frontend.mel_filters.data() + m * kBins;
      float energy = 0.0f;
      for (std::size_t k = spans[m].first; k < spans[m].second; ++k) energy += filter[k] * power[k];
      out.values[m * frames + t] = std::log(energy + 5.9604645e-8f);
    }
  }
  {
    std::lock_guard lock(planner_lock());
    fftwf_destroy_plan(plan);
  }
  fftwf_free(spectrum);
  fftwf_free(in);

  const std::size_t v = out.valid;
  for (std::size_t m = 0; m < mels; ++m) {
    float* band = out.values.data() + m * frames;
    float sum = 0.0f;
    for (std::size_t t = 0; t < v; ++t) sum += band[t];
    const float mean = sum / static_cast<float>(v);
    float squares = 0.0f;
    for (std::size_t t = 0; t < v; ++t) squares += (band[t] - mean) * (band[t] - mean);
    const float deviation = std::sqrt(squares / static_cast<float>(v - 1)) + 0.00001f;
    for (std::size_t t = 0; t < v; ++t) band[t] = (band[t] - mean) / deviation;
    band[v] = 0.0f;
  }
  return out;
}

}  // namespace brisel_core::engines::tolmar::model
