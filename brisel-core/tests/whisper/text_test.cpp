// Cleaning recognised text: filler lines are emptied, stutters collapsed, real speech kept.

#include "whisper/text.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::whisper::text::calculate_repetition_ratio;
using brisel_core::whisper::text::clean_repetitive_text;

// The rows show different limits for runs. A single word repeated three times or more shrinks to
// one copy, while a repeated pair keeps two: "a b a b a b x" becomes "a b a b x". A line that is
// nothing but filler or one long repeated phrase is emptied.
TEST(CleanRepetitiveText, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spacing is normalised only from three words up, which is why "  two  words " keeps its blanks.
  const Case cases[] = {
      {"", ""},
      {"Thank you for watching!", ""},
      {"[Applause]", ""},
      {"(Laughter) (laughter)", ""},
      {"♪ Music playing ♪", ""},
      {"Thanks for watching. Like and subscribe!", ""},
      {"um um um", ""},
      {"Uh, uh, uh, uh.", ""},
      {"hmmmmmmmmmmm", ""},          // 12 bytes, 2 distinct characters
      {"go go go go go go", ""},     // 17 bytes, 3 distinct characters
      {"ok ok", "ok ok"},            // fewer than 3 words: unchanged
      {"yes yes yes no", "yes no"},
      {"a b a b a b x", "a b a b x"},
      {"one two one two one two one two", "one two one two"},
      {"yes yes yes yes yes yes", "yes"},
      {"one two three four five six one two three four five six one two three four five six one two three four five six", ""},
      {"  spaced    out   words  ", "spaced out words"},
      {"  two  words ", "  two  words "},
      // Speech that merely mentions a filler word stays whole.
      {"The applause at the end was well deserved", "The applause at the end was well deserved"},
      {"There was laughter when the budget came up", "There was laughter when the budget came up"},
      {"Thank you for watching the demo with us today", "Thank you for watching the demo with us today"},
      {"I said um um um and then stopped", "I said um and then stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_repetitive_text(c.in), c.out) << "input: " << c.in;
}

// The expected values equal the repeated words divided by all words: "one two one two" has 4
// words, 2 of them distinct, so (4 - 2) / 4 = 0.5. The "ÆBLE" row needs lower-casing beyond ASCII
// to reach 0.25.
TEST(RepetitionRatio, CountsLowerCaseRepeats) {
  EXPECT_FLOAT_EQ(calculate_repetition_ratio({"a", "b", "c"}), 0.0f);
  EXPECT_FLOAT_EQ(calculate_repetition_ratio({"one", "two", "one", "two"}), 0.5f);
  EXPECT_FLOAT_EQ(calculate_repetition_ratio({"Yes", "yes", "YES", "no"}), 0.5f);
  EXPECT_FLOAT_EQ(calculate_repetition_ratio({"ÆBLE", "æble", "x", "y"}), 0.25f);
}

}  // namespace
