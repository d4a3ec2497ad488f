// The device pixels of rounded shapes: each pixel in when its centre lies inside, rows that agree
// merged, at scale 1 and 2.
#include "shell/drawn_area.h"

#include <gtest/gtest.h>

namespace {

using app_lib::shell::RoundedRect;
using app_lib::shell::WindowRect;
using app_lib::shell::drawn_area::device_pixels;
using app_lib::shell::drawn_area::PixelRect;
using Rows = std::vector<PixelRect>;

TEST(DrawnArea, RoundedShapesAtDeviceScale) {
  struct Case {
    const char* what;
    std::vector<RoundedRect> shapes;
    int scale;
    Rows rows;
  };
  // In the first case the top left corner's circle, radius 3, is centred on (13, 23). The centre
  // of pixel (10, 20) is 2.5 away both ways, 12.5 squared against 9, so it is out; pixel (11, 20)
  // gives 2.25 + 6.25 = 8.5 and is in, so the row starts at 11 and is 30 wide. A left edge counts
  // as inside and a right edge does not: from 1.5 with width 4, pixel 1 is in and pixel 5 is out.
  // The last case stops at 30000 + 2768 = 32768.
  const std::vector<Case> cases = {
      {"the idle bar's pill: its corner pixels left out", {{{10, 20, 32, 6}, 3}}, 1, {{11, 20, 30, 1}, {10, 21, 32, 4}, {11, 25, 30, 1}}},
      {"the same pill at scale 2: finer corners",
       {{{10, 20, 32, 6}, 3}},
       2,
       {{24, 40, 56, 1}, {22, 41, 60, 1}, {21, 42, 62, 2}, {20, 44, 64, 4}, {21, 48, 62, 2}, {22, 50, 60, 1}, {24, 51, 56, 1}}},
      {"a square corner is the rectangle, the pixels whose centres it holds", {{{1.5, 2, 4, 3}, 0}}, 1, {{1, 2, 4, 3}}},
      {"a radius past half the shorter side is a stadium", {{{0, 0, 8, 4}, 99}}, 1, {{1, 0, 6, 1}, {0, 1, 8, 2}, {1, 3, 6, 1}}},
      {"a circle", {{{0, 0, 6, 6}, 3}}, 1, {{1, 0, 4, 1}, {0, 1, 6, 4}, {1, 5, 4, 1}}},
      {"nothing of an empty shape", {{{5, 5, 0, 10}, 2}}, 1, {}},
      {"two shapes, each in turn", {{{0, 0, 2, 1}, 0}, {{4, 0, 2, 1}, 0}}, 1, {{0, 0, 2, 1}, {4, 0, 2, 1}}},
      {"a shape past what the server can name stops at its edge", {{{0, 30000, 2, 1e12}, 0}}, 1, {{0, 30000, 2, 2768}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_pixels(c.shapes, c.scale), c.rows) << c.what;
  }
}

}  // namespace
