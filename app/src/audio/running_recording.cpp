/*
 * Keeps one application-wide pair of atomic run flags in the managed state and turns device and
 * error kinds into fixed text or a go-on decision. The flag accessors both end in the same stored
 * object, so a change through one is seen through the other. The lookups share no state and can
 * run on any thread.
 */
#include "audio/running_recording.h"

#include "shell/app_handle.h"

namespace app_lib::audio::recording_commands {

// Leaves `stopping` as it is; only `recording` changes here and in `end`.
void RunningFlags::begin() { recording.store(true); }

void RunningFlags::end() { recording.store(false); }

std::shared_ptr<RunningFlags> shared_running_flags(shell::AppHandle& app) { return app.state().get_or_make<RunningFlags>(); }
// The temporary shared_ptr dies on return, so the reference relies on the managed state keeping
// its own; code that may outlive that state should hold the shared_ptr instead.
RunningFlags& running_flags(shell::AppHandle& app) { return *shared_running_flags(app); }

}  // namespace app_lib::audio::recording_commands

namespace app_lib::audio::recording_state {

std::string_view device_type_name(DeviceType type) {
  return type == DeviceType::Microphone ? "Microphone" : "System";
}

std::string_view audio_error_name(AudioError kind) {
  switch (kind) {
    case AudioError::DeviceDisconnected: return "DeviceDisconnected";
    case AudioError::StreamFailed: return "StreamFailed";
    case AudioError::ProcessingFailed: return "ProcessingFailed";
    case AudioError::TranscriptionFailed: return "TranscriptionFailed";
    case AudioError::ChannelClosed: return "ChannelClosed";
    case AudioError::InitializationFailed: return "InitializationFailed";
    case AudioError::ConfigurationError: return "ConfigurationError";
    case AudioError::PermissionDenied: return "PermissionDenied";
    case AudioError::BufferOverflow: return "BufferOverflow";
    case AudioError::SampleRateUnsupported: return "SampleRateUnsupported";
  }
  // Reached only by a value outside the enumerators, since each one returns above.
  return "Unknown";
}

std::string_view audio_error_text(AudioError kind) {
  switch (kind) {
    case AudioError::DeviceDisconnected: return "Audio device was disconnected";
    case AudioError::StreamFailed: return "Audio stream encountered an error";
    case AudioError::ProcessingFailed: return "Audio processing failed";
    case AudioError::TranscriptionFailed: return "Speech transcription failed";
    case AudioError::ChannelClosed: return "Audio channel was closed unexpectedly";
    case AudioError::InitializationFailed: return "Failed to initialize audio system";
    case AudioError::ConfigurationError: return "Audio configuration error";
    case AudioError::PermissionDenied: return "Microphone permission denied";
    case AudioError::BufferOverflow: return "Audio buffer overflow";
    case AudioError::SampleRateUnsupported: return "Audio sample rate not supported";
  }
  return "Audio error";
}

bool is_recoverable(AudioError kind) {
  switch (kind) {
    case AudioError::DeviceDisconnected:
    case AudioError::StreamFailed:
    case AudioError::ProcessingFailed:
    case AudioError::TranscriptionFailed:
    case AudioError::BufferOverflow:
      return true;
    // A kind added to the enum counts as not recoverable until it is listed above;
    // PermissionDenied, for example, lands here and gives false.
    default:
      return false;
  }
}

}  // namespace app_lib::audio::recording_state
