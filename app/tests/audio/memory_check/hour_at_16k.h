// The check the recognisers' decodes share: an hour of a 48 kHz recording decoded to 16 kHz mono
// must peak within 1.5 times that 16 kHz result, as it is converted while it is read. Include it
// after counting_allocator.h, in the one source file of a check program.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "shell/app_handle.h"
#include "support/scratch_dir.h"

namespace memory_check {

// `decode(app, file)` gives the 16 kHz samples of the file and the decoded length in seconds.
template <typename Decode>
void expect_hour_within_one_and_a_half_of_its_16k_size(Decode&& decode) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = hour_of_tone(dir.path());
  app_lib::shell::Runtime runtime{1};
  app_lib::shell::AppHandle app{runtime, app_lib::shell::AppPaths{}};

  std::size_t converted = 0;
  const auto peak = peak_during([&] {
    auto [samples, seconds] = decode(app, file);
    converted = samples.size();
    EXPECT_NEAR(seconds, 3600.0, 1e-6);
  });
  EXPECT_NEAR(static_cast<double>(converted), kFrames / 3.0, 2.0);
  const double result_bytes = static_cast<double>(kFrames / 3 * sizeof(float));
  ::testing::Test::RecordProperty("peak_megabytes", static_cast<int>(peak / 1000000));
  EXPECT_LE(static_cast<double>(peak), 1.5 * result_bytes) << "held " << peak / 1e6 << " MB for " << result_bytes / 1e6 << " MB at 16 kHz";
}

}  // namespace memory_check
