// The transcript line the pages send for saving, and that import, re-transcription and the
// shared helpers build: kept at the bottom of the audio tree, so that audio code reaches it
// without the pages' API (api/api.h, which reads and cleans it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::api::api {

// One transcript line as the pages send it for saving, and as import and re-transcription build it.
struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;                   // RFC 3339 text
  std::optional<double> audio_start_time;  // seconds from the start of the recording
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<float> confidence;
  std::optional<std::string> uncertain_word;
  std::optional<std::uint32_t> uncertain_start;  // character offsets into text
  std::optional<std::uint32_t> uncertain_end;
};

}  // namespace app_lib::api::api
