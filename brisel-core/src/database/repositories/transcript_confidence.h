// How sure the recogniser was of each line, and the session page's line built from the overlay
// and that certainty. The least certain word is shown only while it still describes the text on
// screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/pool.h"
#include "database/repositories/transcript_edit.h"

namespace brisel_core::database::repositories::transcript_confidence {

// What a line's row stores about its certainty. Positions count characters of the recognised text.
struct StoredConfidence {
  std::optional<float> confidence;
  std::optional<std::string> uncertain_word;
  std::optional<std::int64_t> uncertain_start;
  std::optional<std::int64_t> uncertain_end;  // exclusive
};

// The certainty of one shown line.
struct LineConfidence {
  std::optional<float> confidence;  // limited to 0..1; absent when none is stored or not finite
  bool low_confidence = false;
  std::optional<std::string> uncertain_word;
  std::optional<std::uint32_t> uncertain_start;  // in characters of the shown text
  std::optional<std::uint32_t> uncertain_end;    // exclusive
};

// The stored certainty of the meeting's lines that have a confidence or an uncertain word, by line id.
DbResult<std::unordered_map<std::string, StoredConfidence>> for_meeting(Pool& pool, std::string_view meeting_id);

// The certainty shown for a line: `stored` is null when the line stores none; `recognised` is
// its recognised text and `shown` the text on screen. A corrected text hides the word; an edited
// line is never low confidence.
LineConfidence line_view(const StoredConfidence* stored, std::string_view recognised, std::string_view shown, bool edited);

// One line of the session page.
struct SessionLine {
  std::string id;
  std::optional<double> t;    // start, seconds
  std::optional<double> end;  // end, seconds
  std::optional<std::string> speaker_id;
  std::optional<std::string> speaker_name;
  std::string text;
  bool edited = false;
  std::optional<float> confidence;
  bool low_confidence = false;
  std::optional<std::string> uncertain_word;
  std::optional<std::uint32_t> uncertain_start;
  std::optional<std::uint32_t> uncertain_end;

  // Appends the JSON object (camelCase keys) to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// What the session view looks up once per meeting, each by id.
struct SessionLookups {
  std::unordered_map<std::string, std::optional<double>> end_times;    // line id to audio_end_time
  std::unordered_map<std::string, std::string> recognised_texts;       // line id to transcript
  std::unordered_map<std::string, StoredConfidence> confidence;        // line id, from for_meeting
  std::unordered_map<std::string, std::string> speaker_names;          // speaker id to display_name
};

// The session page's lines, one per resolved line in order; a missing look-up leaves its field absent.
std::vector<SessionLine> session_lines(const std::vector<transcript_edit::ResolvedLine>& lines, const SessionLookups& lookups);

}  // namespace brisel_core::database::repositories::transcript_confidence
