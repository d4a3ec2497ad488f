// The toolkit's half of the global shortcuts (shell/global_shortcut.h): the grab on the X display
// and its release, which the toolkit's desktop (shell/desktop_toolkit.h) answers with. Main
// thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "shell/global_shortcut.h"

namespace app_lib::shell {

std::expected<void, std::string> grab_global_shortcut(const Accelerator& accelerator, ShortcutHandler handler);
void release_global_shortcuts();
// How many shortcuts are grabbed now.
std::size_t registered_global_shortcuts();

}  // namespace app_lib::shell
