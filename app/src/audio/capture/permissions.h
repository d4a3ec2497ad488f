// The Audio Capture permission probes behind the pages' audio-permission screens, and their three
// commands. This platform has no privacy gate for hearing what the computer plays: the probes
// still open the audio path they would open elsewhere, so a missing device or a refusing sound
// server still shows.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/audio_host.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::permissions {

// Opens the system-audio capture, holds it for `hold`, closes it: true when it could be opened.
bool trigger_system_audio_permission(platform::audio_host::AudioHost& host, std::chrono::milliseconds hold = std::chrono::milliseconds(500));
// Logs where the permission would be granted and answers true; tests nothing.
bool check_screen_recording_permission();
// Nothing to open on this platform: logs so and succeeds.
std::expected<void, std::string> request_screen_recording_permission();

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::permissions
