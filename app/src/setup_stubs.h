// Stand-ins for the calls start-up and the first-launch commands make into areas this build does
// not have yet. Each keeps the name, the namespace and the shape of the real call, so the area's
// own implementation replaces it by defining the same function and deleting the stand-in here;
// until then each does the least that is true of an area that is not there.
#pragma once

#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording_state.h"
#include "database/pool.h"
#include "shell/app_handle.h"


// Dictation and its status window.
namespace app_lib::dictation {
void init(shell::AppHandle& app);
}
namespace app_lib::dictation::hud {
void show_idle(shell::AppHandle& app);
void hide(shell::AppHandle& app);
void show_listening(shell::AppHandle& app);
void show_listening_handsfree(shell::AppHandle& app);
void show_transcribing(shell::AppHandle& app);
}
// The hot-key mechanism of dictation: without dictation there is no native listener to install.
namespace app_lib::dictation::native_hotkey {
struct BackendStatus {
  std::string backend;     // "native" or "fallback"
  std::string permission;  // "granted", "denied", "not_determined" or "not_applicable"
};
void to_json(nlohmann::json& out, const BackendStatus& status);
BackendStatus status();
BackendStatus retry(shell::AppHandle& app);
}  // namespace app_lib::dictation::native_hotkey

// Meeting detection and calendar reminders.
namespace app_lib::meeting_detector {
void start(shell::AppHandle& app);
void stop(shell::AppHandle& app);
}
namespace app_lib::calendar_reminder::poller {
void start(shell::AppHandle& app);
}

namespace app_lib::state {
struct AppState;
}
// Writing a meeting's outcome again at start-up: without the outcome command it fails with a text.
namespace app_lib::api::session_commands {
std::expected<nlohmann::json, std::string> api_write_outcome(shell::AppHandle& app, state::AppState& state, std::string meeting_id,
                                                             std::optional<std::string> summary_language);
}
