// The sample functions of the audio path, the microphone's loudness normaliser, and the naming of
// meeting folders.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/meeting_places.h"

namespace app_lib::audio::audio_processing {

// One sample per frame: the mean of the frame's first two channels (further channels ignored), or
// the sample itself for one channel. A trailing short frame still gives a sample. `channels` >= 1.
std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels);

// Converts mono samples in one pass with the windowed-sinc converter, the band chosen by the
// ratio. Empty input gives empty output, equal rates a copy. Fails for rates the converter refuses.
std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, std::uint32_t from_rate,
                                                        std::uint32_t to_rate);

// As `resample`, and logs a failure before handing it on, so that audio at the wrong rate never
// passes for converted audio.
std::expected<std::vector<float>, std::string> resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                                              std::uint32_t to_rate);

// The look-ahead peak limiter of the normaliser: each sample is scaled by its own reduction and
// given out `length` - 1 samples later. It works on sample values, not inter-sample peaks.
class TruePeakLimiter {
 public:
  TruePeakLimiter(std::uint32_t sample_rate, float threshold);
  float process(float sample);
  std::size_t length() const { return delay_.size(); }

 private:
  std::vector<float> delay_;
  std::vector<float> gains_;
  std::size_t position_ = 0;
  float threshold_;
};

// Brings a signal towards -23 LUFS: the gain follows the integrated (gated) loudness of all audio
// seen so far, and a -1 dBFS limiter keeps the peaks down.
class LoudnessNormalizer {
 public:
  static constexpr double kTargetLufs = -23.0;
  static constexpr float kThreshold = 0.8912509f;  // -1 dBFS
  static constexpr std::size_t kMeterBlock = 512;

  // A normaliser for this layout; fails with "Failed to create EBU R128 normalizer: {}".
  static std::expected<LoudnessNormalizer, std::string> create(std::uint32_t channels, std::uint32_t sample_rate);

  LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
  LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
  ~LoudnessNormalizer();

  // A block of the same length; the first length-1 samples of a new normaliser come out as 0.
  std::vector<float> normalize_loudness(std::span<const float> samples);

  float gain() const { return gain_; }

 private:
  struct Meter;
  LoudnessNormalizer(std::unique_ptr<Meter> meter, std::uint32_t sample_rate);
  void measure_pending();

  std::unique_ptr<Meter> meter_;
  TruePeakLimiter limiter_;
  std::vector<float> pending_;
  float gain_ = 1.0f;
};

// A name that is safe as one path part: each of / \ : * ? " < > | and every control character
// (U+0000 to U+001F, U+007F to U+009F) becomes "_", then white space is trimmed at both ends.
// Malformed UTF-8 bytes become U+FFFD.
std::string sanitize_filename(std::string_view name);

// Creates "<sanitised name>_<UTC %Y-%m-%d_%H-%M>" under `base` (and `base` when missing), with a
// ".checkpoints" folder inside when asked. A folder of that name that already exists belongs to
// another meeting: the new one gets "_2", "_3", ... after the time instead, and so does a name
// `taken` says is another meeting's though nothing lies there now (its folder deleted, or on a disk
// that is away). Names too long for the file system are shortened. Returns the created folder, or
// the system's error text.
std::expected<std::filesystem::path, std::string> create_meeting_folder(const std::filesystem::path& base,
                                                                        std::string_view meeting_name,
                                                                        bool with_checkpoints,
                                                                        const brisel_core::recording::meeting_places::FolderTaken& taken = {});
// The same at a given time.
std::expected<std::filesystem::path, std::string> create_meeting_folder(const std::filesystem::path& base,
                                                                        std::string_view meeting_name,
                                                                        bool with_checkpoints,
                                                                        std::chrono::system_clock::time_point now,
                                                                        const brisel_core::recording::meeting_places::FolderTaken& taken = {});

}  // namespace app_lib::audio::audio_processing
