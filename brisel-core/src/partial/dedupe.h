// The merge of lines transcribed later for the uncovered rest of a recording, without doubling
// what its transcript holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::partial {

// A transcript line on the recording's time line, in milliseconds.
struct TimedText {
  std::string text;
  double start = 0.0;
  double end = 0.0;
};

// The appended lines worth keeping, in their order, when lines transcribed from shortly before
// the covered point `covered_ms` are added after `existing`: lines mostly before that point, lines
// that repeat an existing line ending in the last 2.5 s before it, and lines without words are
// dropped; kept lines start no earlier than that point and the end of the previous kept line.
std::vector<TimedText> dedupe_appended(const std::vector<TimedText>& existing, std::vector<TimedText> appended, double covered_ms);

// Letters, digits and white space only, the white space runs made single blanks, in lower case: the
// form in which two lines are compared.
std::string normalise(std::string_view text);

}  // namespace brisel_core::partial
