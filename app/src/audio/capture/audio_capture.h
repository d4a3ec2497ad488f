// The conditioning of one capture stream: every block the device delivers becomes mono 48 kHz,
// the microphone is high-pass filtered and loudness-normalised, and the result goes to the
// recording as a numbered, timed chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/device_detection.h"
#include "audio/running_recording.h"

namespace app_lib::audio::pipeline {

// The rate every chunk leaves the capture at.
inline constexpr std::uint32_t kPipelineRate = 48000;

// A first-order RC high-pass filter; its memory carries over from block to block.
class HighPassFilter {
 public:
  HighPassFilter(float sample_rate, float cutoff);
  std::vector<float> process(std::span<const float> samples);
  float alpha() const { return alpha_; }

 private:
  float alpha_;
  float previous_input_ = 0.0f;
  float previous_output_ = 0.0f;
};

// The converter a capture feeds in fixed blocks.
class BlockResampler {
 public:
  virtual ~BlockResampler() = default;
  virtual std::size_t chunk_size() const = 0;
  // Converts exactly chunk_size() samples and appends what is ready. On failure nothing was taken.
  virtual std::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out) = 0;
  // Appends everything still owed for the input taken so far.
  virtual std::expected<void, std::string> flush(std::vector<float>& out) = 0;
};

// Makes the persistent converter from a device rate to 48 kHz; the windowed-sinc one with the
// settings of its ratio's band unless a test supplies another.
using ResamplerFactory =
    std::function<std::expected<std::unique_ptr<BlockResampler>, std::string>(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk)>;
ResamplerFactory sinc_resampler_factory();

struct CaptureConfig {
  std::string device_name;
  std::uint32_t sample_rate = kPipelineRate;  // the device's rate
  std::uint16_t channels = 1;                 // interleaved channels per frame
  recording_state::DeviceType device_type = recording_state::DeviceType::Microphone;
  // Detected by whoever opens the stream; only reported in the log.
  device_detection::InputDeviceKind device_kind = device_detection::InputDeviceKind::Unknown;
};

// One per stream. Copies share all state, so the copy in a stream's data callback and the one in
// its error callback work on one capture.
class AudioCapture {
 public:
  // The fixed input block of the persistent converter.
  static constexpr std::size_t kChunkSize = 512;

  // Never fails: a converter or normaliser that cannot be made is left out with a warning. The
  // chunk sender, when given, is only kept; chunks always go through the recording state.
  AudioCapture(CaptureConfig config, std::shared_ptr<recording_state::RecordingStateSink> recording_state,
               std::optional<recording_state::AudioSender> chunk_sender = std::nullopt,
               ResamplerFactory resampler_factory = sinc_resampler_factory());

  // One block of interleaved samples from the device (any length, 0 included). Never throws;
  // trouble is logged or reported to the recording state.
  void process_audio_data(std::span<const float> block) const;

  // A stream error as the back end words it: classified and reported to the recording state.
  void handle_stream_error(std::string_view error) const;
  // The stream went away for a while (its sound server) and was opened again: the recording
  // keeps the time in between as silence of this source.
  void handle_stream_interrupted() const;
  void handle_stream_resumed() const;
  // The system audio moved to another output, of this name.
  void handle_output_moved(const std::string& name) const;

  // The stream ends: what waits in the converter's buffer (less than one block) goes out as a
  // last chunk, so a recording's end is not cut off. Call it before the recording state drops
  // its sender. Later blocks start a new stream of the converter.
  void flush() const;

  const CaptureConfig& config() const;
  bool has_resampler() const;
  bool has_normalizer() const;
  // Samples waiting for the converter.
  std::size_t buffered_samples() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The error kind a stream error's text stands for (the first matching rule wins).
recording_state::AudioError classify_stream_error(std::string_view error);

}  // namespace app_lib::audio::pipeline
