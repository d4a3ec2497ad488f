#include "context/window_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace app_lib::context {
namespace {

// Coverage of a pixel by a shape whose signed distance at the pixel's centre is `d` (negative
// inside): a one-pixel soft edge.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

// Distances use sqrt rather than hypot: every value here is small, and hypot's guards against
// overflow made drawing the icon a visible part of start-up.
float length(float x, float y) { return std::sqrt(x * x + y * y); }

float rounded_square(float x, float y, float half, float radius) {
  const float qx = std::abs(x) - (half - radius);
  const float qy = std::abs(y) - (half - radius);
  const float outside = length(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// A vertical capsule centred at (cx, 0): a segment of half length `half_height` widened by `radius`.
float bar(float x, float y, float cx, float half_height, float radius) {
  const float beyond = std::max(std::abs(y) - half_height, 0.0f);
  return length(x - cx, beyond) - radius;
}

unsigned char channel(float value) { return static_cast<unsigned char>(value + 0.5f); }

void draw(std::array<unsigned char, kWindowIconBytes>& pixels) {
  constexpr int kHalf = kWindowIconSize / 2;
  constexpr float kCentre = kWindowIconSize / 2.0f;
  // Deep teal background, white mark.
  constexpr float kBackground[3] = {18, 94, 110};
  // The picture is symmetric about both axes: one quarter is drawn and put in all four.
  for (int row = 0; row < kHalf; ++row) {
    for (int col = 0; col < kHalf; ++col) {
      const float x = col + 0.5f - kCentre;
      const float y = row + 0.5f - kCentre;
      const float tile = coverage(rounded_square(x, y, 232, 96));
      // Outside the tile the colour is the background's, so that edges blend with it when scaled.
      unsigned char rgba[4] = {channel(kBackground[0]), channel(kBackground[1]), channel(kBackground[2]), 0};
      if (tile > 0) {
        const float ring = coverage(std::abs(length(x, y) - 150) - 18);
        const float bars = std::max({coverage(bar(x, y, -60, 42, 16)), coverage(bar(x, y, 0, 72, 16))});
        const float mark = std::max(ring, bars) * tile;
        for (int c = 0; c < 3; ++c) rgba[c] = channel(kBackground[c] * (1 - mark) + 255 * mark);
        rgba[3] = channel(255 * tile);
      }
      for (const int r : {row, kWindowIconSize - 1 - row}) {
        for (const int k : {col, kWindowIconSize - 1 - col}) {
          std::copy_n(rgba, 4, &pixels[(std::size_t(r) * kWindowIconSize + k) * 4]);
        }
      }
    }
  }
}

}  // namespace

std::span<const unsigned char, kWindowIconBytes> window_icon_rgba() {
  // Drawn in place: a megabyte returned by value would be written twice.
  static std::array<unsigned char, kWindowIconBytes> icon;
  static const bool drawn = (draw(icon), true);
  (void)drawn;
  return icon;
}

}  // namespace app_lib::context
