// The text a write-up is fed: one line per transcript line or typed note, each led by its time stamp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::outcome {

// One transcript line as the write-up reads it: a correction's text and speaker win over the
// recognised ones; a speaker id without a row in `speakers` gives no name.
struct InputLine {
  std::optional<double> t;  // seconds from the recording start
  std::string text;
  std::optional<std::string> speaker;  // display name
};

// "[MM:SS]" for seconds from the recording start: whole seconds, rounded down; minutes not limited
// to 59 and at least two digits ([123:05]); a negative or not-a-number value counts as 0.
std::string stamp(double seconds);

// The meeting's lines in start order (insertion order breaking ties), "[MM:SS] Name: text" or
// "[MM:SS] text" (a line without a start has no stamp and so begins with the space), then, when
// the meeting has typed notes, an empty line, "Notes typed during the meeting:" and one
// "[MM:SS] text" per note. Texts and names go in as stored. Lines joined with "\n", none after the
// last; empty for a meeting with neither. Fails with "Failed to load transcript: <cause>" or
// "Failed to load notes: <cause>".
std::expected<std::string, std::string> outcome_input_text(database::Pool& pool, std::string_view meeting_id);

}  // namespace brisel_core::outcome
