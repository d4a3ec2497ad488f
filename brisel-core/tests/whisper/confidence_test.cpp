// Line confidence: the least certain word decides, and its span is found as a whole word, counted
// in characters.

#include "whisper/confidence.h"

#include <gtest/gtest.h>

namespace {

using brisel_core::whisper::confidence::edge_trimmed;
using brisel_core::whisper::confidence::LineConfidence;
using brisel_core::whisper::confidence::ScoredToken;
using brisel_core::whisper::confidence::summarize;

// One row of the table. A leading space in a token opens a new word, a token without one continues
// the word before it, and an empty want means that no confidence is expected at all.
struct Case {
  const char* name;
  std::vector<ScoredToken> tokens;
  const char* line;
  std::optional<LineConfidence> want;
};

// The result when a word is named. The end is exclusive: "world" in "Hello world" runs from 6 to
// 11.
LineConfidence doubtful(float p, const char* word, std::uint32_t start, std::uint32_t end) {
  return LineConfidence{.confidence = p, .uncertain_word = word, .uncertain_start = start, .uncertain_end = end};
}
// Leaves the word and its span at their defaults, so the comparison also checks that no word was
// named.
LineConfidence sure(float p) { return LineConfidence{.confidence = p}; }

// Worked rows: " Ex" and "ample" give 0.5 * 0.5 = 0.25, below the 0.9 of "fine", so "Example" is
// named. In "Ærø er smuk" the word "er" starts at character 4, though at byte 6.
TEST(Summarize, Cases) {
  const Case cases[] = {
      {"least certain word named with its span", {{" Hello", 0.9f}, {" world", 0.3f}}, "Hello world", doubtful(0.3f, "world", 6, 11)},
      {"a word's tokens multiply", {{" Ex", 0.5f}, {"ample", 0.5f}, {" fine", 0.9f}}, "Example fine", doubtful(0.25f, "Example", 0, 7)},
      {"probability 0 counts as 0.000001", {{" a", 0.0f}}, "a", doubtful(0.000001f, "a", 0, 1)},
      {"probability above 1 counts as 1", {{" yes", 1.7f}}, "yes", sure(1.0f)},
      {"punctuation joins the word unscored", {{" Hi", 0.4f}, {",", 0.01f}, {" there", 0.9f}, {".", 0.01f}}, "Hi, there.",
       doubtful(0.4f, "Hi", 0, 2)},
      {"only punctuation gives nothing", {{",", 0.2f}, {" .", 0.1f}}, ", .", std::nullopt},
      {"no tokens gives nothing", {}, "", std::nullopt},
      {"second of two equal words", {{" the", 0.9f}, {" cat", 0.9f}, {" saw", 0.9f}, {" the", 0.9f}, {" cat", 0.2f}},
       "the cat saw the cat", doubtful(0.2f, "cat", 16, 19)},
      {"never inside another word", {{" concatenate", 0.9f}, {" cat", 0.2f}}, "concatenate", sure(0.2f)},
      {"0.5 or more names no word", {{" fine", 0.5f}}, "fine", sure(0.5f)},
      {"offsets count characters, not bytes", {{" Ærø", 0.9f}, {" er", 0.1f}, {" smuk", 0.9f}}, "Ærø er smuk", doubtful(0.1f, "er", 4, 6)},
      {"markers are skipped, first flag included", {{"[_BEG_]", 0.01f}, {"<|en|>", 0.01f}, {"Hi", 0.3f}, {"<unk>", 0.0f}}, "Hi",
       doubtful(0.3f, "Hi", 0, 2)},
      {"word marker U+2581 starts a word", {{"\xE2\x96\x81" "good", 0.9f}, {"\xE2\x96\x81" "day", 0.4f}}, "good day",
       doubtful(0.4f, "day", 5, 8)},
      {"earliest of equal lows wins", {{" one", 0.3f}, {" two", 0.3f}}, "one two", doubtful(0.3f, "one", 0, 3)},
      {"word missing from the line", {{" ghost", 0.1f}}, "something else", sure(0.1f)},
  };
  for (const auto& c : cases) {
    const auto got = summarize(c.tokens, c.line);
    // Must be an ASSERT: it ends the test on a mismatch, so the dereferences below never touch an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    // Compared with a tolerance of a few rounding steps, because the confidence may be a product
    // of floats.
    EXPECT_FLOAT_EQ(got->confidence, c.want->confidence) << c.name;
    EXPECT_EQ(got->uncertain_word, c.want->uncertain_word) << c.name;
    EXPECT_EQ(got->uncertain_start, c.want->uncertain_start) << c.name;
    EXPECT_EQ(got->uncertain_end, c.want->uncertain_end) << c.name;
  }
}

// Only the edges are cut. U+FFFD stays although it is no letter, and text made of punctuation
// alone becomes empty.
TEST(EdgeTrimmed, KeepsWordCharactersAndReplacementCharacter) {
  EXPECT_EQ(edge_trimmed("\"Hello,\""), "Hello");
  EXPECT_EQ(edge_trimmed("(42)."), "42");
  EXPECT_EQ(edge_trimmed("¿qué?"), "qué");
  EXPECT_EQ(edge_trimmed("\xEF\xBF\xBDx!"), "\xEF\xBF\xBDx");
  EXPECT_EQ(edge_trimmed("..."), "");
  EXPECT_EQ(edge_trimmed("Ⅻ"), "Ⅻ");  // a letter number (Nl)
}

}  // namespace
