// The desktop's global shortcuts: a key combination grabbed on the X display for the whole
// session, reported on its press and on its release. Texts read "Alt+Space" or
// "Control+Shift+D": modifier names, then one key, joined by "+".
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace app_lib::shell {

class AppHandle;

// What the desktop grabs, in words of its own: the desktop's half (shell/global_shortcut_grab.h)
// turns them into the display's key and modifier codes.
struct Accelerator {
  enum Modifier : unsigned { Shift = 1u << 0, Control = 1u << 1, Alt = 1u << 2, Super = 1u << 3 };
  // The modifiers held with the key, Modifier bits.
  unsigned modifiers = 0;
  // The key by its X keysym name ("space", "Return", "F12", "d"), which every X server knows.
  std::string key;
};

// Reads an accelerator text; the error is the reason, for "Invalid shortcut '{}': {}".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

// Grabs `accelerator` on the desktop's display; `handler` runs on the main thread for each press
// and each release (a held key gives one of each). Waits for the main thread when called
// elsewhere. The error says why the grab failed (no display, no key for it, another program holds
// it).
std::expected<void, std::string> register_global_shortcut(AppHandle& app, const Accelerator& accelerator, ShortcutHandler handler);
// Lets go of every grab this program holds.
std::expected<void, std::string> unregister_all_global_shortcuts(AppHandle& app);
// Both ask the application's desktop (shell/desktop.h) on the main thread; the null desktop
// answers "there is no desktop".

}  // namespace app_lib::shell
