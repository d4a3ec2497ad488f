// sherpa-onnx's offline speaker separation over a pyannote segmentation model and a speaker-embedding
// model: the segments of a whole recording, with the speaker index as the cluster. Used by the
// diarization job and by the trial that proves a new pair of models in a child first.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/diarization.h"

namespace brisel_core::engines::sherpa_separation {

// How the separation is set up: one thread on "cpu" for each model, the number of speakers decided
// by the clustering threshold, and the shortest speech and gap it keeps (seconds).
struct Settings {
  float threshold = 0.5f;
  float min_duration_on = 0.3f;
  float min_duration_off = 0.5f;
};

class Separation {
 public:
  // The library's separation over both models. Fails, with the reason, when sherpa-onnx cannot be
  // loaded, either file does not pass its model check, or the library refuses them.
  static std::expected<std::unique_ptr<Separation>, std::string> create(const std::string& segmentation_model, const std::string& embedding_model,
                                                                       const Settings& settings = {});
  ~Separation();
  Separation(const Separation&) = delete;
  Separation& operator=(const Separation&) = delete;

  // The segments found in 16 kHz mono samples, sorted by start; none when the library gives no
  // result (or the recording is past the 2^31 samples it counts).
  std::optional<std::vector<diarization::Segment>> process(std::span<const float> samples);

 private:
  struct Handle;
  explicit Separation(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace brisel_core::engines::sherpa_separation
