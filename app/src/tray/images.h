// The tray's two images, shipped inside the program: PNG, 44 x 44 pixels, grey with alpha.
#pragma once

#include <span>

namespace app_lib::tray::images {

// A circle with three short bars inside: no recording.
std::span<const unsigned char> idle();
// A circle with a filled disc inside: recording.
std::span<const unsigned char> recording();

}  // namespace app_lib::tray::images
