#include "context/window_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace app_lib::context {
namespace {

// Coverage of a pixel by a shape whose signed distance at the pixel's centre is `d` (negative
// inside): a one-pixel soft edge.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

float rounded_square(float x, float y, float half, float radius) {
  const float qx = std::abs(x) - (half - radius);
  const float qy = std::abs(y) - (half - radius);
  const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

// A vertical capsule centred at (cx, 0): a segment of half length `half_height` widened by `radius`.
float bar(float x, float y, float cx, float half_height, float radius) {
  const float beyond = std::max(std::abs(y) - half_height, 0.0f);
  return std::hypot(x - cx, beyond) - radius;
}

std::array<unsigned char, kWindowIconBytes> draw() {
  std::array<unsigned char, kWindowIconBytes> pixels{};
  constexpr float kCentre = kWindowIconSize / 2.0f;
  // Deep teal background, white mark.
  constexpr float kBackground[3] = {18, 94, 110};
  for (int row = 0; row < kWindowIconSize; ++row) {
    for (int col = 0; col < kWindowIconSize; ++col) {
      const float x = col + 0.5f - kCentre;
      const float y = row + 0.5f - kCentre;
      const float tile = coverage(rounded_square(x, y, 232, 96));
      const float ring = coverage(std::abs(std::hypot(x, y) - 150) - 18);
      const float bars = std::max({coverage(bar(x, y, -60, 42, 16)), coverage(bar(x, y, 0, 72, 16)), coverage(bar(x, y, 60, 42, 16))});
      const float mark = std::max(ring, bars) * tile;
      unsigned char* p = &pixels[(std::size_t(row) * kWindowIconSize + col) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(std::lround(kBackground[c] * (1 - mark) + 255 * mark));
      p[3] = static_cast<unsigned char>(std::lround(255 * tile));
    }
  }
  return pixels;
}

}  // namespace

std::span<const unsigned char, kWindowIconBytes> window_icon_rgba() {
  static const std::array<unsigned char, kWindowIconBytes> icon = draw();
  return icon;
}

}  // namespace app_lib::context
