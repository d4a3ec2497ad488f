#include "shell/drawn_area.h"

#include <algorithm>
#include <cmath>

namespace app_lib::shell::drawn_area {
namespace {

// The pixels of one shape, in device pixels, added to `out`.
void add_shape(const RoundedRect& shape, int scale, std::vector<PixelRect>& out) {
  const double left = shape.rect.x * scale, top = shape.rect.y * scale;
  const double width = shape.rect.width * scale, height = shape.rect.height * scale;
  if (width <= 0 || height <= 0) return;
  const double radius = std::clamp(shape.radius * scale, 0.0, std::min(width, height) / 2);
  // Rows the server can name at all (its coordinates are 16-bit), so no shape costs more than those.
  const int first_row = static_cast<int>(std::clamp(std::floor(top), -32768.0, 32767.0));
  const int last_row = static_cast<int>(std::clamp(std::ceil(top + height), -32768.0, 32768.0)) - 1;
  for (int row = first_row; row <= last_row; ++row) {
    const double centre = row + 0.5;
    // Half-open, as pixels are: a centre on the far edge is outside.
    if (centre < top || centre >= top + height) continue;
    // How far the row is into a corner's height, and so how far the corner's arc cuts it in.
    const double into = std::max({0.0, top + radius - centre, centre - (top + height - radius)});
    const double inset = radius - std::sqrt(std::max(0.0, radius * radius - into * into));
    const int from = static_cast<int>(std::ceil(left + inset - 0.5));
    const int to = static_cast<int>(std::ceil(left + width - inset - 0.5)) - 1;
    if (to < from) continue;
    PixelRect span{from, row, to - from + 1, 1};
    if (!out.empty() && out.back().x == span.x && out.back().width == span.width && out.back().y + out.back().height == row) {
      ++out.back().height;
    } else {
      out.push_back(span);
    }
  }
}

}  // namespace

std::vector<PixelRect> device_pixels(const std::vector<RoundedRect>& shapes, int scale) {
  std::vector<PixelRect> out;
  for (const auto& shape : shapes) add_shape(shape, scale, out);
  return out;
}

}  // namespace app_lib::shell::drawn_area
