// The default window icon: one RGBA image of 512 x 512 pixels, 8 bits a channel, uncompressed,
// rows top to bottom. The desktop shell makes it GTK's default icon for every window.
#pragma once

#include <cstddef>
#include <span>

namespace app_lib::context {

inline constexpr int kWindowIconSize = 512;
inline constexpr std::size_t kWindowIconBytes = std::size_t(kWindowIconSize) * kWindowIconSize * 4;

// Drawn once, on first use: a rounded square in the product's colour holding a white ring with
// three bars, the tray's idle mark at window size.
std::span<const unsigned char, kWindowIconBytes> window_icon_rgba();

}  // namespace app_lib::context
