/*
 * Answers the pages' questions about system-audio access and describes the current output device.
 * The probes open a Core Audio capture on the given host and hold it briefly; one reports whether
 * that worked, while the call-audio request ignores it and relies on the preflight answer and a
 * stored marker. That marker, the setting under kRequestedAtKey, is the state shared between a
 * request and later status queries. The output description stands apart from both: it takes the
 * host's default device and classifies it by words in its name.
 */
#include "audio/permissions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <thread>

#include "audio/capture/core_audio.h"
#include "database/date_time.h"
#include "log/log.h"
#include "settings/kv.h"
#include "text/unicode.h"

namespace app_lib::audio::permissions {

namespace {
constexpr auto kTarget = "app_lib::audio::permissions";

// tolower is undefined for negative values other than EOF, so each byte goes through unsigned char
// first; names and messages may hold UTF-8 bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

// Creating the tap is the whole test: no stream is started, and the tap stays open until the
// function returns.
bool trigger_system_audio_permission(platform::audio_host::AudioHost& host, std::chrono::milliseconds hold) {
  brisel_core::log::info(kTarget, "🔐 Triggering Audio Capture permission request...");
  auto tap = capture::core_audio::CoreAudioCapture::create(host);
  if (!tap) {
    // The error is plain text, so a refusal is recognised by its words in any letter case:
    // "Permission Denied" is logged as a denial, other text as a warning. Both return false.
    const auto text = lower(tap.error());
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

}  // namespace app_lib::audio::permissions

namespace app_lib::audio::call_audio_permission {

namespace {
constexpr auto kTarget = "app_lib::audio::call_audio_permission";
}

std::string_view status_text(CallAudioStatus status) {
  switch (status) {
    case CallAudioStatus::Granted: return "granted";
    case CallAudioStatus::Denied: return "denied";
    case CallAudioStatus::NotRequested: return "notRequested";
    case CallAudioStatus::Unsupported: return "unsupported";
  }
  // Reached only by a value outside the enumerators. With no default label, the compiler can warn
  // when a new enumerator has no case.
  return "unsupported";
}

// The nested braces become a JSON object because each inner pair starts with a string; an entry
// without a string key would turn the whole value into an array.
nlohmann::json CallAudioPermission::to_json() const { return {{"supported", supported}, {"status", status_text(status)}}; }

tcc::Preflight tcc::audio_capture_preflight() { return Preflight::Granted; }

bool requested_before(brisel_core::database::Pool& pool) {
  const auto marker = brisel_core::settings::kv::get_setting(pool, kRequestedAtKey);
  return marker && !brisel_core::text::trim_unicode_space(*marker).empty();
}

// The marker matters only when the preflight is undetermined: with a stored time the answer is
// Denied, since the user was already asked, and with a missing or blank marker it is NotRequested.
// A definite preflight overrides the marker, so Granted stays Granted after an earlier request.
CallAudioStatus current(brisel_core::database::Pool& pool, tcc::Preflight preflight) {
  const auto fallback = requested_before(pool) ? CallAudioStatus::Denied : CallAudioStatus::NotRequested;
  switch (preflight) {
    case tcc::Preflight::Granted: return CallAudioStatus::Granted;
    case tcc::Preflight::Denied: return CallAudioStatus::Denied;
    case tcc::Preflight::Undetermined: return fallback;
  }
  return fallback;
}

CallAudioPermission request(brisel_core::database::Pool& pool, platform::audio_host::AudioHost& host, std::chrono::milliseconds hold) {
  // Opening the capture is what would make a gated system ask; here it only proves the path.
  if (auto tap = capture::core_audio::CoreAudioCapture::create(host)) {
    // running lives until the end of this if statement, which keeps the stream open during the
    // sleep. If the stream cannot start, there is no wait.
    if (auto running = std::move(*tap).stream()) std::this_thread::sleep_for(hold);
  }
  const auto now = brisel_core::database::to_db_text(brisel_core::database::now_utc());
  // The marker is written before the status is read, so that an undetermined preflight would count
  // this very request as an earlier one. A failed write does not stop the answer.
  if (auto stored = brisel_core::settings::kv::set_setting(pool, kRequestedAtKey, now); !stored) {
    brisel_core::log::warn(kTarget, "call_audio: could not persist requested marker: {}", stored.error().display());
  }
  // A gated system would open its settings when the answer is "denied"; this one never denies.
  return CallAudioPermission{true, current(pool)};
}

}  // namespace app_lib::audio::call_audio_permission

namespace app_lib::audio::playback_monitor {

namespace {
constexpr auto kTarget = "app_lib::audio::playback_monitor";

// A plain, case-sensitive substring search: callers must pass lower-cased text, and a word also
// matches inside a longer one.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}
}  // namespace

nlohmann::json AudioOutputInfo::to_json() const {
  // A missing rate is written as null, so the page finds the same four keys for any device.
  return {{"device_name", device_name},
          {"is_bluetooth", is_bluetooth},
          {"sample_rate", sample_rate ? nlohmann::json(*sample_rate) : nlohmann::json(nullptr)},
          {"device_type", device_type}};
}

// Both answers are guesses from the name alone. "Wireless Headphones" gives is_bluetooth true and
// type "Headphones"; "USB Audio" matches nothing and gives false and "Unknown". The speaker words
// are tested first, so "Display Headphones" becomes "Speaker". The lower-cased copy is made before
// device_name is moved into the record, which keeps the original spelling.
AudioOutputInfo describe_output(std::string device_name, std::optional<std::uint32_t> sample_rate) {
  std::string name = device_name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  AudioOutputInfo info;
  info.device_name = std::move(device_name);
  info.sample_rate = sample_rate;
  info.is_bluetooth = contains_any(name, {"airpods", "bluetooth", "wireless", "wh-", "beats", "bose", "jabra", "jbl", "anker"});
  info.device_type = contains_any(name, {"speaker", "display"})               ? "Speaker"
                     : contains_any(name, {"headphone", "airpod", "earbud"}) ? "Headphones"
                                                                              : "Unknown";
  return info;
}

std::expected<AudioOutputInfo, std::string> get_active_audio_output(platform::audio_host::AudioHost& host) {
  auto output = host.default_output_device();
  // A failed query and a host without a default output give the same message; the host's own error
  // text is not passed on.
  if (!output || !*output) return std::unexpected(std::string("Failed to get audio output info: No default output device found"));
  const auto& device = **output;
  std::optional<std::uint32_t> rate;
  if (device.default_output) rate = device.default_output->sample_rate;
  // A nameless device is shown as "Unknown", which matches no keyword, so its type is "Unknown"
  // too and is_bluetooth is false.
  auto info = describe_output(device.name.empty() ? "Unknown" : device.name, rate);
  brisel_core::log::debug(kTarget, "Active output device: {} (Bluetooth: {}, Type: {}, Rate: {} Hz)", info.device_name, info.is_bluetooth,
                          info.device_type, rate ? "Some(" + std::to_string(*rate) + ")" : std::string("None"));
  return info;
}

}  // namespace app_lib::audio::playback_monitor
