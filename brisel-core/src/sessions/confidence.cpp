/*
 * Compares a word with a range of a line, counting in characters while the views themselves are
 * cut in bytes.
 */
#include "sessions/confidence.h"

#include "text/unicode.h"

namespace brisel_core::sessions::confidence {

bool range_matches(std::string_view line, std::string_view word, std::uint64_t start, std::uint64_t end) {
  // Must precede the unsigned subtraction, which would wrap to a huge length for 5 and 3.
  if (start >= end) return false;
  const std::uint64_t length = end - start;
  if (text::count_chars(word) != length) return false;
  const std::string_view before = text::first_chars(line, static_cast<std::size_t>(start));
  if (text::count_chars(before) != start) return false;  // the line is shorter than start
  // before.size() is in bytes, so the cut falls on a character boundary: in UTF-8 "né go" with
  // range 3 to 5, it skips 4 bytes and compares "go".
  return text::first_chars(line.substr(before.size()), static_cast<std::size_t>(length)) == word;
}

}  // namespace brisel_core::sessions::confidence
