// What an import really holds while it decodes an hour of audio and converts it for the
// recognisers: every allocation of the program is counted (a replaced global operator new), and
// the highest point reached during the decode and conversion must stay under the bound the
// decoder checks. A program of its own, as the counting applies to everything linked into it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>

#include "audio/decoder.h"
#include "support/scratch_dir.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(std::size_t size, std::size_t alignment) {
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                  : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) + static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size, 0); }
void* operator new[](std::size_t size) { return counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

namespace decoder = app_lib::audio::decoder;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFrames = std::uint64_t{kRate} * 3600;

// One hour of a 440 Hz tone at 48 kHz, mono 16-bit PCM.
std::filesystem::path hour_of_tone(const std::filesystem::path& folder) {
  const auto path = folder / "hour.wav";
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(kFrames * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  std::vector<std::int16_t> second(kRate);
  for (std::uint32_t i = 0; i < kRate; ++i) second[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / kRate));
  for (int s = 0; s < 3600; ++s) out.write(reinterpret_cast<const char*>(second.data()), kRate * 2);
  return path;
}

// The highest number of bytes held above what was held when `work` began.
template <typename Work>
std::int64_t peak_during(Work&& work) {
  const auto before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

TEST(DecoderMemory, AnHourDecodedAndConvertedStaysUnderTheBoundItChecks) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = hour_of_tone(dir.path());
  const std::uint64_t bound = decoder::held_samples(kFrames, kRate, 1);
  // Mono at 48 kHz: the decoded hour and a third of it converted, plus fixed working room.
  EXPECT_LT(static_cast<double>(bound), 1.4 * kFrames);

  decoder::DecodeOptions options;
  options.max_samples = bound;
  std::size_t converted = 0;
  const auto peak = peak_during([&] {
    auto decoded = decoder::decode_audio_file_with_progress(file, {}, options);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->samples.size(), kFrames);
    auto samples = std::move(*decoded).to_whisper_format_with_progress();
    ASSERT_TRUE(samples) << samples.error();
    converted = samples->size();
  });
  EXPECT_NEAR(static_cast<double>(converted), kFrames / 3.0, 2.0);
  RecordProperty("peak_megabytes", static_cast<int>(peak / 1000000));
  EXPECT_LE(peak, static_cast<std::int64_t>(bound * sizeof(float))) << "held " << peak / 1e6 << " MB, bound " << bound * 4 / 1e6 << " MB";

  // A bound a little under what the hour needs refuses it.
  options.max_samples = bound - kRate;
  auto refused = decoder::decode_audio_file_with_progress(file, {}, options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Audio file is too long to decode")) << refused.error();
}

}  // namespace
