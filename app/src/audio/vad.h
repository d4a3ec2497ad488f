// Voice-activity detection as the pipeline uses it: a streaming detector that is fed audio in
// pieces of any length and gives back the utterances that ended within them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace app_lib::audio::vad {

// One utterance: 16 kHz mono samples, with its start and end in milliseconds of 16 kHz audio
// since the detector was created.
struct SpeechSegment {
  std::vector<float> samples;
  double start_ms = 0.0;
  double end_ms = 0.0;
  float confidence = 0.0f;
};

// A streaming speech detector (the Silero detector, or a scripted one in tests). Calling order:
// any number of process_audio, then flush; one thread at a time.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // Takes samples at the detector's input rate; returns the utterances that ended so far.
  virtual std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) = 0;
  // Ends any open utterance and returns the utterances still held.
  virtual std::expected<std::vector<SpeechSegment>, std::string> flush() = 0;
};

// Makes a detector for an input rate and a redemption time in milliseconds, or the error
// "Failed to create VAD session: {}".
using SpeechDetectorFactory =
    std::function<std::expected<std::unique_ptr<SpeechDetector>, std::string>(std::uint32_t input_rate, std::uint32_t redemption_ms)>;

}  // namespace app_lib::audio::vad
