// On Linux this is a stand-in: the two macOS capture back ends keep their names and stored texts,
// and both capture through the sound server.
// The capture back end for the computer's own audio, and the one process-wide holder of the
// current choice. The two names keep their stored texts; on this platform both capture through
// the sound server: "coreaudio" records everything the default output plays (its monitor), and
// "screencapturekit" records the output device the user chose, by name.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace app_lib::audio::capture::backend_config {

enum class AudioCaptureBackend { ScreenCaptureKit, CoreAudio };

// Both back ends, in the order every list of them is given.
inline constexpr AudioCaptureBackend kAllBackends[] = {AudioCaptureBackend::ScreenCaptureKit, AudioCaptureBackend::CoreAudio};

// "screencapturekit", "coreaudio": the stored and IPC form.
std::string_view identifier(AudioCaptureBackend backend);
// "ScreenCaptureKit", "CoreAudio": the form in log lines.
std::string_view debug_name(AudioCaptureBackend backend);
// "ScreenCaptureKit", "Core Audio".
std::string_view display_name(AudioCaptureBackend backend);

// The text lower-cased in full, then compared exactly: "screencapturekit", "coreaudio" or
// "core_audio"; anything else (the empty text too) gives nothing.
std::optional<AudioCaptureBackend> from_string(std::string_view text);

class BackendConfig {
 public:
  AudioCaptureBackend get() const;
  // Logs "Switching audio capture backend to: {}" (also when the value does not change).
  void set(AudioCaptureBackend backend);

 private:
  mutable std::shared_mutex mutex_;
  AudioCaptureBackend backend_ = AudioCaptureBackend::CoreAudio;
};

// The process-wide holder, made on first use with CoreAudio; never persisted.
BackendConfig& BACKEND_CONFIG();

void set_current_backend(AudioCaptureBackend backend);

}  // namespace app_lib::audio::capture::backend_config
