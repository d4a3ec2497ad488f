/*
 * Matches confidence to transcript lines by start time: record and apply both round through
 * start_key, so 12.3451 s and 12.3449 s meet at key 12345. One mutex is held for the whole of each
 * call, so a pass of apply over its lines sees a single state of the map.
 */
#include "audio/transcription/confidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "sessions/confidence.h"

namespace app_lib::audio::transcription::confidence {

std::int64_t start_key(double start_seconds) {
  if (std::isnan(start_seconds)) return 0;
  const double ms = std::round(start_seconds * 1000.0);  // half away from zero
  // As a double this bound is 2^63, one past the largest int64; casting it or more would be
  // undefined, so saturation comes before the cast.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

void LiveCache::reset() {
  std::lock_guard lock(mutex_);
  by_start_.clear();
}

void LiveCache::record(const LineConfidence& confidence, double start_seconds) {
  std::lock_guard lock(mutex_);
  by_start_.insert_or_assign(start_key(start_seconds), confidence);
}

void LiveCache::apply(std::vector<api::api::TranscriptSegment>& lines) const {
  std::lock_guard lock(mutex_);
  for (auto& line : lines) {
    if (!line.audio_start_time) continue;
    const auto found = by_start_.find(start_key(*line.audio_start_time));
    if (found == by_start_.end()) continue;
    const LineConfidence& cached = found->second;
    line.confidence = cached.confidence;
    // Cleared first, so a word that no longer matches the text does not stay beside the new
    // confidence.
    line.uncertain_word.reset();
    line.uncertain_start.reset();
    line.uncertain_end.reset();
    if (cached.uncertain_word && cached.uncertain_start && cached.uncertain_end &&
        brisel_core::sessions::confidence::range_matches(line.text, *cached.uncertain_word, *cached.uncertain_start, *cached.uncertain_end)) {
      line.uncertain_word = cached.uncertain_word;
      line.uncertain_start = cached.uncertain_start;
      line.uncertain_end = cached.uncertain_end;
    }
    if (std::isfinite(*line.confidence)) {
      line.confidence = std::clamp(*line.confidence, 0.0f, 1.0f);
    } else {
      line.confidence.reset();
    }
  }
}

}  // namespace app_lib::audio::transcription::confidence
