// Synthetic key events through the X server's XTest extension, on a display connection of their
// own: the desktop side's half of the paste at the cursor (dictation/text_insert.h), which the
// toolkit's desktop answers `open_key_simulator` with (shell/desktop.h).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "dictation/text_insert.h"

namespace app_lib::dictation::text_insert::desktop {

// Opens the keys; the error says why the display gives none (no display, no XTest).
std::expected<std::unique_ptr<KeySimulator>, std::string> open_xtest_keys();

}  // namespace app_lib::dictation::text_insert::desktop
