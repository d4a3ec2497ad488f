// On Linux this is a stand-in: the two macOS capture back ends keep their names and stored texts,
// and both capture through the sound server.

#include "audio/capture/backend_config.h"

#include <mutex>
#include <string>

#include "log/log.h"
#include "sync/process_state.h"
#include "text/unicode.h"

namespace app_lib::audio::capture::backend_config {

namespace {
constexpr auto kTarget = "app_lib::audio::capture::backend_config";
}

std::string_view identifier(AudioCaptureBackend backend) {
  return backend == AudioCaptureBackend::ScreenCaptureKit ? "screencapturekit" : "coreaudio";
}

std::string_view debug_name(AudioCaptureBackend backend) {
  return backend == AudioCaptureBackend::ScreenCaptureKit ? "ScreenCaptureKit" : "CoreAudio";
}

std::string_view display_name(AudioCaptureBackend backend) {
  return backend == AudioCaptureBackend::ScreenCaptureKit ? "ScreenCaptureKit" : "Core Audio";
}

std::optional<AudioCaptureBackend> from_string(std::string_view text) {
  // Full lower-casing matters here only for the characters whose lower case is ASCII: the ASCII
  // capitals and the Kelvin sign (U+212A, lower case "k"). Any other non-ASCII character stays
  // non-ASCII in lower case and so can never match.
  std::string ascii;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = brisel_core::text::decode_at(text, i, &length);
    i += length;
    if (c < 0x80) {
      ascii.push_back(static_cast<char>(c));
    } else if (c == 0x212A) {
      ascii.push_back('k');
    } else {
      return std::nullopt;
    }
  }
  const std::string lowered = brisel_core::text::ascii_lower(ascii);
  if (lowered == "screencapturekit") return AudioCaptureBackend::ScreenCaptureKit;
  if (lowered == "coreaudio" || lowered == "core_audio") return AudioCaptureBackend::CoreAudio;
  return std::nullopt;
}

AudioCaptureBackend BackendConfig::get() const {
  std::shared_lock lock(mutex_);
  return backend_;
}

void BackendConfig::set(AudioCaptureBackend backend) {
  brisel_core::log::info(kTarget, "Switching audio capture backend to: {}", debug_name(backend));
  std::unique_lock lock(mutex_);
  backend_ = backend;
}

BackendConfig& BACKEND_CONFIG() {
  static BackendConfig config;
  return config;
}

namespace {
// The user's choice is the application's in meaning, but the streams that read it (the capture,
// the recording's manager) are given no application yet: until they are, the one holder is
// enrolled, so a case that leaves it changed is told.
const bool kBackendEnrolled = brisel_core::process_state::enrol({
    .name = "the system audio capture back end",
    .read = [] { return std::string(identifier(BACKEND_CONFIG().get())); },
    .save = [] { return [was = BACKEND_CONFIG().get()] { BACKEND_CONFIG().set(was); }; },
});
}  // namespace

void set_current_backend(AudioCaptureBackend backend) { BACKEND_CONFIG().set(backend); }

}  // namespace app_lib::audio::capture::backend_config
