// The device pixels a window shows of what its page paints: rounded rectangles in logical pixels
// turned into whole pixels at the window's scale, each pixel in when its centre lies inside. No
// toolkit here, so the arithmetic is tested on its own.
#pragma once

#include <vector>

#include "shell/app_handle.h"

namespace app_lib::shell::drawn_area {

// Whole device pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Rows of pixels whose union is the shapes at `scale` device pixels a logical one; rows of one
// shape that cover the same pixels come as one rectangle. A corner's radius is at most half of
// the shape's shorter side.
std::vector<PixelRect> device_pixels(const std::vector<RoundedRect>& shapes, int scale);

}  // namespace app_lib::shell::drawn_area
