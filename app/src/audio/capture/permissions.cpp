/*
 * Tests whether the computer's sound can be captured by opening a capture and letting it go again,
 * and offers this and two related probes as commands. Only the trigger touches the audio host; the
 * check and the request write log lines and return a fixed result. Thin wrappers without
 * parameters call the public functions, and register_commands binds each wrapper to its command
 * name. No state is kept between calls.
 */
#include "audio/capture/permissions.h"

#include <thread>

#include "audio/capture/core_audio.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::permissions {

namespace {
constexpr auto kTarget = "app_lib::audio::permissions";
}  // namespace

// The answer rests on create alone: nothing reads what the capture delivers. On success the
// calling thread sleeps for `hold` while `tap` is still in scope, and the capture is let go on
// return. A failure returns without the wait.
bool trigger_system_audio_permission(platform::audio_host::AudioHost& host, std::chrono::milliseconds hold) {
  brisel_core::log::info(kTarget, "🔐 Triggering Audio Capture permission request...");
  auto tap = capture::core_audio::CoreAudioCapture::create(host);
  if (!tap) {
    // The error is plain text, so a refusal is told from other failures by searching a lowered
    // copy for two words. This picks the log message only; both branches end in false.
    const auto text = brisel_core::text::ascii_lower(tap.error());
    if (text.find("permission") != std::string::npos || text.find("denied") != std::string::npos) {
      brisel_core::log::info(kTarget, "🔐 Audio Capture permission denied");
      brisel_core::log::info(kTarget, "👉 Please grant Audio Capture permission in System Settings");
    } else {
      brisel_core::log::warn(kTarget, "⚠️ Failed to create Core Audio tap: {}", tap.error());
    }
    return false;
  }
  brisel_core::log::info(kTarget, "✅ Core Audio tap created successfully");
  std::this_thread::sleep_for(hold);
  brisel_core::log::info(kTarget, "✅ Audio Capture permission appears to be granted");
  return true;
}

bool check_screen_recording_permission() {
  brisel_core::log::info(kTarget, "ℹ️  Core Audio tap requires Audio Capture permission (macOS 14.4+)");
  brisel_core::log::info(kTarget, "📍 Permission dialog will appear automatically when recording starts");
  brisel_core::log::info(kTarget, "   If already granted: System Settings → Privacy & Security → Audio Capture");
  return true;
}

std::expected<void, std::string> request_screen_recording_permission() {
  brisel_core::log::info(kTarget, "🔐 Opening System Settings for Audio Capture permission...");
  brisel_core::log::info(kTarget, "ℹ️ This system keeps no Audio Capture permission: there is nothing to grant");
  return {};
}

namespace {

// Passes no `hold`, so the header's default of 500 ms applies to the command.
bool trigger_system_audio_permission_command() { return trigger_system_audio_permission(*platform::audio_host::default_host()); }
std::expected<void, std::string> request_screen_recording_permission_command() { return request_screen_recording_permission(); }
bool check_screen_recording_permission_command() { return check_screen_recording_permission(); }

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("trigger_system_audio_permission_command", Mode::Async, Area::Audio, trigger_system_audio_permission_command));
  table.add(ipc::command("request_screen_recording_permission_command", Mode::Async, Area::Audio,
                         request_screen_recording_permission_command));
  table.add(ipc::command("check_screen_recording_permission_command", Mode::Async, Area::Audio, check_screen_recording_permission_command));
}

}  // namespace app_lib::audio::permissions
