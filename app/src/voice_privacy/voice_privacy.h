// The remember-voices switch, kept under "remember_voices" in app_preferences.json, and the
// commands that read it, change it and forget every stored voice print.
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::voice_privacy {

// The stored switch: true unless the key holds false (absent, not a boolean, or a store that
// cannot be opened all count as on). Read anew at every call.
bool remember_voices(shell::AppHandle& app);

// Stores the switch; no other key of the file changes. The store's own failure text on failure.
std::expected<void, std::string> set_remember(shell::AppHandle& app, bool enabled);

// get_remember_voices, set_remember_voices and forget_voice_prints.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::voice_privacy
