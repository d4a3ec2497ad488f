// The live confidence cache: the line confidence of every line the live worker emitted, keyed by
// the line's start on the recording's time line in whole milliseconds, so that saving the
// finished transcript can give the stored lines the confidence computed while the meeting ran.
// It holds the lines of the application's most recent recording until the next one starts (one
// per application: the worker's `LiveProgress` holds it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "api/api.h"
#include "whisper/confidence.h"

namespace app_lib::audio::transcription::confidence {

using brisel_core::whisper::confidence::LineConfidence;

// Seconds x 1000 rounded half away from zero, saturating; 0 for NaN.
std::int64_t start_key(double start_seconds);

class LiveCache {
 public:
  // Empties the cache.
  void reset();
  // Stores a copy under the key of `start_seconds`, replacing an earlier one.
  void record(const LineConfidence& confidence, double start_seconds);
  // Gives each line whose start matches a cached key exactly the cached confidence (clamped to
  // 0..1, absent when not finite) and the cached uncertain word when it still sits at its offsets
  // in the line's text; unmatched lines are left as they are.
  void apply(std::vector<api::api::TranscriptSegment>& lines) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, LineConfidence> by_start_;
};

}  // namespace app_lib::audio::transcription::confidence
