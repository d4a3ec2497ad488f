// Whether a stored uncertain-word span still fits a line's text. Live transcription, import, the
// save of a finished recording and the session view all hold a word to its line this way.
#pragma once

#include <cstdint>
#include <string_view>

namespace brisel_core::sessions::confidence {

// True when start < end, `word` has end - start characters, and the characters of `line` from
// start up to end are exactly those of `word`. Positions count Unicode scalar values, not bytes;
// a range past the end of the line does not match.
bool range_matches(std::string_view line, std::string_view word, std::uint64_t start, std::uint64_t end);

}  // namespace brisel_core::sessions::confidence
