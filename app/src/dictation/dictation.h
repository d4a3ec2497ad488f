// Dictation at start-up and its fallback shortcut: `init` creates the status window, installs the
// hot keys and seeds the dictation language; `register_shortcut` grabs the fallback shortcut,
// whose press starts a dictation and whose release stops it (push-to-talk only).
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::dictation {

// Once, at start-up, on the main thread.
void init(shell::AppHandle& app);

// Replaces any earlier fallback shortcut with `text`. Errors: "Invalid shortcut '{}': {}",
// "Failed to register shortcut '{}': {}".
std::expected<void, std::string> register_shortcut(shell::AppHandle& app, const std::string& text);
// Lets go of the fallback shortcut, if any; a failure is ignored.
void unregister_shortcuts(shell::AppHandle& app);

}  // namespace app_lib::dictation
