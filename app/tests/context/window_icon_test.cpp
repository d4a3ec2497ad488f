#include <gtest/gtest.h>

#include "context/window_icon.h"

namespace app_lib::context {
namespace {

TEST(WindowIcon, IsA512SquareOfRgbaWithTransparentCornersAndAnOpaqueMark) {
  const auto icon = window_icon_rgba();
  ASSERT_EQ(icon.size(), 1'048'576u);
  auto alpha = [&](int x, int y) { return icon[(std::size_t(y) * kWindowIconSize + x) * 4 + 3]; };
  auto red = [&](int x, int y) { return icon[(std::size_t(y) * kWindowIconSize + x) * 4]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
  EXPECT_EQ(red(256, 256), 255);        // the middle bar
  EXPECT_LT(red(256 + 100, 256), 100);  // between the bars and the ring: the background
  EXPECT_EQ(red(256 + 150, 256), 255);  // the ring
}

}  // namespace
}  // namespace app_lib::context
