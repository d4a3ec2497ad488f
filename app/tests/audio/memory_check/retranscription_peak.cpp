// What a re-transcription (and a transcription of the rest) really holds while it decodes an hour
// of a meeting's recording and converts it for the recognisers: every allocation of the program
// is counted, and the highest point reached must stay within 1.5 times the decoded audio, as an
// import's does. A program of its own, as the counting applies to everything linked into it.
#include <gtest/gtest.h>

#include "audio/retranscription.h"
#include "audio/memory_check/counting_allocator.h"
#include "shell/app_handle.h"
#include "support/scratch_dir.h"

namespace {

using memory_check::kFrames;

TEST(RetranscriptionMemory, AnHourDecodedToSixteenKilohertzPeaksUnderOneAndAHalfTimesTheDecodedSize) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = memory_check::hour_of_tone(dir.path());
  app_lib::shell::Runtime runtime{1};
  app_lib::shell::AppHandle app{runtime, app_lib::shell::AppPaths{}};

  std::size_t converted = 0;
  const auto peak = memory_check::peak_during([&] {
    auto samples = app_lib::audio::retranscription::decode_to_16k_mono(app, "meeting-1", file, {});
    ASSERT_TRUE(samples) << samples.error();
    converted = samples->mono16k.size();
    EXPECT_NEAR(samples->duration_seconds, 3600.0, 1e-6);
  });
  EXPECT_NEAR(static_cast<double>(converted), kFrames / 3.0, 2.0);
  const double decoded_bytes = static_cast<double>(kFrames * sizeof(float));
  RecordProperty("peak_megabytes", static_cast<int>(peak / 1000000));
  EXPECT_LE(static_cast<double>(peak), 1.5 * decoded_bytes) << "held " << peak / 1e6 << " MB for " << decoded_bytes / 1e6 << " MB decoded";
}

}  // namespace
