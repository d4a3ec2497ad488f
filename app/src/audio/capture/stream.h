// One running capture of one device, opened one of two ways: an input stream on a named device
// (always for a microphone), or, for system audio under the CoreAudio back end, the capture of
// everything the default output plays, read by a task of the run time. Either way the samples go
// to the device's `AudioCapture`, which brings them to 48 kHz mono and on to the recording.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/capture/audio_capture.h"
#include "audio/devices/configuration.h"
#include "audio/running_recording.h"
#include "platform/audio_host.h"
#include "shell/runtime.h"

namespace app_lib::audio::stream {

// The task that reads the system-audio capture; shared between the stream and the task.
struct CaptureTask;

class AudioStream {
 public:
  using Device = std::shared_ptr<const devices::configuration::AudioDevice>;

  // Opens and starts the capture of `device`. Fails with "Failed to create Core Audio capture:
  // {}", "Failed to create Core Audio stream: {}", the lookup's errors ("Device not found: {}",
  // ...), "Unsupported sample format: {}", or the host's own text when the stream cannot be built
  // or started. A failure leaves nothing open.
  static std::expected<AudioStream, std::string> create(shell::Runtime& runtime, platform::audio_host::AudioHost& host, Device device,
                                                        std::shared_ptr<recording_state::RecordingStateSink> recording_state,
                                                        recording_state::DeviceType device_type,
                                                        std::optional<recording_state::AudioSender> sender = std::nullopt);

  // An input stream on the host's device whose buffers (8-, 16- or 32-bit integers or 32-bit
  // floats) reach `capture` as floats and whose errors reach its error handler; built, not
  // started. Other formats fail with "Unsupported sample format: {}".
  static std::expected<std::unique_ptr<platform::audio_host::Stream>, std::string> build_stream(
      platform::audio_host::AudioHost& host, const platform::audio_host::DeviceInfo& device,
      const platform::audio_host::StreamConfig& config, pipeline::AudioCapture capture);

  // Stops the stream and releases it; never fails. Stopping the system-audio task waits 50 ms.
  static void stop(AudioStream stream);

  // The capture ends while the recording still takes audio: no more blocks come (an input stream
  // is paused, the system-audio task hands on what it holds and ends, waited for up to 2 s) and
  // what waits in the converter goes out as a last chunk. The stream is stopped later as usual.
  void finish();

  const Device& device() const { return device_; }
  // Whether this is the system-audio task rather than an input stream.
  bool is_system_capture() const { return std::holds_alternative<std::shared_ptr<CaptureTask>>(backend_); }

  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;
  // Dropping without stop: an input stream closes; the system-audio task is left running.
  ~AudioStream();

 private:
  using Backend = std::variant<std::unique_ptr<platform::audio_host::Stream>, std::shared_ptr<CaptureTask>>;
  AudioStream(Backend backend, Device device) : backend_(std::move(backend)), device_(std::move(device)) {}

  Backend backend_;
  Device device_;
  // An input stream's conditioning (the system-audio task holds its own).
  std::optional<pipeline::AudioCapture> capture_;
};

// A recording's two streams.
class AudioStreamManager {
 public:
  AudioStreamManager() = default;
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;
  ~AudioStreamManager() { stop_streams(); }

  // Stops the microphone's stream, then the system's; both slots are empty afterwards.
  void stop_streams();
  // Ends both captures with their last samples (AudioStream::finish), the microphone first; the
  // streams stay in their slots. The stop calls it while the recording still takes audio.
  void finish_captures();
  // Puts a stream into a slot; one still there is released without being stopped.
  void set_mic_stream(AudioStream stream);
  void set_system_stream(AudioStream stream);
  // Takes the microphone's stream out, leaving the slot empty (a hot swap stops it itself).
  std::optional<AudioStream> take_mic_stream();

  bool has_mic_stream() const { return microphone_.has_value(); }
  bool has_system_stream() const { return system_.has_value(); }

 private:
  std::optional<AudioStream> microphone_;
  std::optional<AudioStream> system_;
};

// The samples a system-audio task hands to the conditioning at a time.
inline constexpr std::size_t kSystemBatch = 1024;

}  // namespace app_lib::audio::stream
