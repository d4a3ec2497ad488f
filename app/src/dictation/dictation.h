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

// Why a fallback shortcut could not be registered: `message` is "Invalid shortcut '{}': {}" or
// "Failed to register shortcut '{}': {}", `reason` the part after its colon.
struct ShortcutFailure {
  std::string message;
  std::string reason;
};

// Replaces any earlier fallback shortcut with `text`.
std::expected<void, ShortcutFailure> register_shortcut(shell::AppHandle& app, const std::string& text);
// Lets go of the fallback shortcut, if any; a failure is ignored.
void unregister_shortcuts(shell::AppHandle& app);

}  // namespace app_lib::dictation
