// The toolkit's half of the global shortcuts (shell/global_shortcut.h): the grab on the X display
// and its release, which the toolkit's desktop (shell/desktop_toolkit.h) answers with. Main
// thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "shell/global_shortcut.h"

namespace app_lib::shell {

// What the display grabs for `accelerator`: X modifier bits (ShiftMask, ControlMask, Mod1Mask for
// Alt, Mod4Mask for Super) and the key's keysym, 0 for a key name X does not know.
struct DisplayShortcut {
  unsigned modifiers = 0;
  unsigned long keysym = 0;
};
DisplayShortcut display_shortcut(const Accelerator& accelerator);

std::expected<void, std::string> grab_global_shortcut(const Accelerator& accelerator, ShortcutHandler handler);
void release_global_shortcuts();
// How many shortcuts are grabbed now.
std::size_t registered_global_shortcuts();

}  // namespace app_lib::shell
