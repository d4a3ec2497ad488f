// The permission probes behind the pages' audio-permission screens. This platform has no privacy
// gate for microphones or for hearing what the computer plays: the probes still open the audio
// path they would open elsewhere, so a missing device or a refusing sound server still shows, and
// the call-audio status reads "granted".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "platform/audio_host.h"

namespace app_lib::audio::permissions {

// Opens the system-audio capture, holds it for `hold`, closes it: true when it could be opened.
bool trigger_system_audio_permission(platform::audio_host::AudioHost& host, std::chrono::milliseconds hold = std::chrono::milliseconds(500));
// Logs where the permission would be granted and answers true; tests nothing.
bool check_screen_recording_permission();
// Nothing to open on this platform: logs so and succeeds.
std::expected<void, std::string> request_screen_recording_permission();

}  // namespace app_lib::audio::permissions

namespace app_lib::audio::call_audio_permission {

enum class CallAudioStatus { Granted, Denied, NotRequested, Unsupported };
// "granted", "denied", "notRequested", "unsupported".
std::string_view status_text(CallAudioStatus status);

struct CallAudioPermission {
  bool supported = true;
  CallAudioStatus status = CallAudioStatus::NotRequested;
  // {"supported": bool, "status": text}
  nlohmann::json to_json() const;
};

// The setting that marks an earlier request: its value is the request's time.
inline constexpr std::string_view kRequestedAtKey = "call_audio.requested_at";

namespace tcc {
enum class Preflight { Granted, Denied, Undetermined };
// This platform keeps no such permission: always granted.
Preflight audio_capture_preflight();
}  // namespace tcc

// Whether the marker holds something other than white space; a failed read counts as absent.
bool requested_before(brisel_core::database::Pool& pool);
// The preflight's answer; when it cannot tell, "denied" after an earlier request, else
// "notRequested".
CallAudioStatus current(brisel_core::database::Pool& pool, tcc::Preflight preflight = tcc::audio_capture_preflight());

// The request: opens the system-audio capture for `hold` (failures ignored), stores the marker
// (a failure only logged), and answers the status then.
CallAudioPermission request(brisel_core::database::Pool& pool, platform::audio_host::AudioHost& host,
                            std::chrono::milliseconds hold = std::chrono::milliseconds(500));

}  // namespace app_lib::audio::call_audio_permission

namespace app_lib::audio::playback_monitor {

// The default output as the pages show it.
struct AudioOutputInfo {
  std::string device_name;
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;
  std::string device_type;  // "Speaker", "Headphones" or "Unknown"

  nlohmann::json to_json() const;
};

// The record for an output of that name and rate (the keyword tests on the lower-cased name).
AudioOutputInfo describe_output(std::string device_name, std::optional<std::uint32_t> sample_rate);

// "Failed to get audio output info: No default output device found" without a default output.
std::expected<AudioOutputInfo, std::string> get_active_audio_output(platform::audio_host::AudioHost& host);

}  // namespace app_lib::audio::playback_monitor
