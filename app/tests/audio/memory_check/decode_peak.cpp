// What an import really holds while it decodes an hour of audio and converts it for the
// recognisers: every allocation of the program is counted (a replaced global operator new), and
// the highest point reached during the decode and conversion must stay under the bound the
// decoder checks. A program of its own, as the counting applies to everything linked into it.
#include <gtest/gtest.h>

#include "audio/codec/decoder.h"
#include "audio/memory_check/counting_allocator.h"
#include "support/scratch_dir.h"

namespace {

namespace decoder = app_lib::audio::decoder;
using memory_check::kFrames;
using memory_check::kRate;

TEST(DecoderMemory, AnHourDecodedAndConvertedStaysUnderTheBoundItChecks) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = memory_check::hour_of_tone(dir.path());
  const std::uint64_t bound = decoder::held_samples(kFrames, kRate, 1);
  // Mono at 48 kHz: the decoded hour and a third of it converted, plus fixed working room.
  EXPECT_LT(static_cast<double>(bound), 1.4 * kFrames);

  decoder::DecodeOptions options;
  options.max_samples = bound;
  std::size_t converted = 0;
  const auto peak = memory_check::peak_during([&] {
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
