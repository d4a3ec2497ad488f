// The utterance the speech detector (audio/transcription/vad.h) hands on, which the shared
// helpers below it cut and turn into spans too.
#pragma once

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

}  // namespace app_lib::audio::vad
