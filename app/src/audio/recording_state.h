// The unit of audio on a recording's channels, its source, the audio error kinds, and what the
// capture and the pipeline need of one running recording.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channel.h"

namespace app_lib::audio::recording_state {

// The source of a chunk or a stream.
enum class DeviceType { Microphone, System };

std::string_view device_type_name(DeviceType type);

// One piece of audio on a recording channel: mono samples, nominally in [-1, 1].
struct AudioChunk {
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double timestamp = 0.0;  // seconds on the recording's time line
  std::uint64_t chunk_id = 0;
  DeviceType device_type = DeviceType::Microphone;
};

using AudioSender = shell::Sender<AudioChunk>;
using AudioReceiver = shell::Receiver<AudioChunk>;

// The kinds of audio failure the capture reports, in this order.
enum class AudioError {
  DeviceDisconnected,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
};

// "DeviceDisconnected", ...: the kind's name in log lines.
std::string_view audio_error_name(AudioError kind);
// The kind's user-facing text ("Audio device was disconnected", ...).
std::string_view audio_error_text(AudioError kind);
// Whether the recording may go on after this kind.
bool is_recoverable(AudioError kind);

// What the capture conditioning and the pipeline manager need of one running recording. The
// recording state implements it; it is shared by pointer with the capture streams, whose calls
// come from audio threads, so every member must be safe to call from any thread and never wait
// for long.
class RecordingStateSink {
 public:
  virtual ~RecordingStateSink() = default;
  // Whether the recording runs; captures do no work while it does not.
  virtual bool is_recording() const = 0;
  // Seconds since the recording started, pauses included; nothing before the start.
  virtual std::optional<double> get_recording_duration() const = 0;
  // Hands a chunk to the pipeline's input. While paused the chunk is dropped and the call
  // succeeds; without a sender it fails with "Audio pipeline not ready - no sender available".
  virtual std::expected<void, std::string> send_audio_chunk(AudioChunk chunk) = 0;
  // Counts the error and may stop the recording.
  virtual void report_error(AudioError kind) = 0;
  // Replaces the sender that send_audio_chunk uses (none drops it).
  virtual void set_audio_sender(std::optional<AudioSender> sender) = 0;
};

}  // namespace app_lib::audio::recording_state
