// The rule that holds an uncertain word to its place in a line.
#include "sessions/confidence.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::sessions::confidence::range_matches;

TEST(RangeMatches, HoldsAWordToItsCharacters) {
  struct Case {
    const char* line;
    const char* word;
    std::uint64_t start, end;
    bool matches;
  };
  const Case cases[] = {
      {"we ship on friday", "friday", 11, 17, true},
      {"we ship on friday", "Friday", 11, 17, false},
      {"we ship on friday", "friday", 10, 16, false},
      {"we ship on friday", "friday", 11, 18, false},   // the length must be the word's
      {"we ship on friday", "friday", 17, 11, false},   // reversed
      {"we ship on friday", "", 11, 11, false},         // empty
      {"we ship on friday", "friday", 12, 18, false},   // past the end of the line
      {"short", "words", 100, 105, false},
      {"Grüße aus Århus", "Århus", 10, 15, true},       // characters, not bytes
      {"Grüße aus Århus", "Århus", 12, 18, false},      // byte offsets do not fit
      {"日本語のテキスト", "テキスト", 4, 8, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range_matches(c.line, c.word, c.start, c.end), c.matches) << c.line << " / " << c.word << " " << c.start << ".." << c.end;
  }
}

}  // namespace
