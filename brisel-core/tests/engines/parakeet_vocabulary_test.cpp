// Reading a Parakeet "vocab.txt": which lines count, what the table holds, and a hostile id.

#include "engines/parakeet/vocabulary.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using brisel_core::engines::parakeet::model::ParakeetError;
using brisel_core::engines::parakeet::model::Vocabulary;

// Parses small vocabulary texts written inline and checks the resulting table through its size,
// its blank index and the text of chosen ids. The tests cover ordinary contents, one very large
// id, and contents that must be refused. Each content goes through Vocabulary::parse on its own,
// so no test depends on another.
struct Case {
  const char* name;
  std::string content;
  std::size_t size;
  std::int32_t blank;
  std::map<std::int32_t, std::string> texts;  // ids to check; unlisted ids are not checked
};

TEST(ParakeetVocabulary, ReadsTheLinesThatCount) {
  const Case cases[] = {
      {"ids 0, 1 and 5 leave 2 to 4 empty", "<blk> 0\na 1\nb 5\n", 6, 0, {{1, "a"}, {2, ""}, {3, ""}, {4, ""}, {5, "b"}}},
      {"the word-start mark becomes a space", "\xE2\x96\x81he\xE2\x96\x81llo 1\n<blk> 2", 3, 2, {{1, " he llo"}}},
      {"lines without an id are skipped",
       "nospace\nx abc\nx -1\nx 1x\nx \n\nx ++4\n<blk> 0", 1, 0, {{0, "<blk>"}}},
      {"a plus sign is allowed, further pieces ignored", "a +3 more pieces\n<blk> 0", 4, 0, {{3, "a"}}},
      {"line ends: CRLF and trailing white space", "a 1\r\nb 2 \t\r\n<blk> 0\r\n", 3, 0, {{1, "a"}, {2, "b"}}},
      {"leading white space stays in the text", "\ta 1\n<blk> 0", 2, 0, {{1, "\ta"}}},
      {"a later line replaces the text of its id", "a 1\nb 1\n<blk> 0", 2, 0, {{1, "b"}}},
      {"the last <blk> line names the blank", "<blk> 2\n<blk> 4\n", 5, 4, {{2, "<blk>"}, {4, "<blk>"}}},
      {"ids past 32 bits are skipped", "x 18446744073709551615\ny 18446744073709551616\nz 2147483648\n<blk> 0", 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vocab = Vocabulary::parse(c.content);
    // The cause is printed on failure, and the ASSERT leaves the test before the table of a
    // refused content is read.
    ASSERT_TRUE(vocab) << vocab.error().cause;
    EXPECT_EQ(vocab->size(), c.size);
    EXPECT_EQ(vocab->blank_idx(), c.blank);
    for (const auto& [id, text] : c.texts) EXPECT_EQ(vocab->text(id), text) << id;
  }
}

TEST(ParakeetVocabulary, TheLargestIdKeepsTheTableSmall) {
  // One line naming the largest id: the size follows the id, the memory only the lines.
  auto vocab = Vocabulary::parse("a 7\n<blk> 2147483647\n");
  ASSERT_TRUE(vocab);
  // The size is the largest id plus one, 2147483647 + 1, which no longer fits a signed 32-bit
  // integer.
  EXPECT_EQ(vocab->size(), 2'147'483'648u);
  EXPECT_EQ(vocab->blank_idx(), 2'147'483'647);
  EXPECT_EQ(vocab->text(7), "a");
  // An id that no line names reads as an empty text, just like the small gaps in the table above.
  EXPECT_EQ(vocab->text(1'000'000), "");
}

TEST(ParakeetVocabulary, RefusesATableWithoutBlankOrNotUtf8) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so the third content fails although it has a
  // <blk> line.
  for (const std::string& content : {std::string(), std::string("a 1\nb 2\n"), std::string("<blk> 0\n\xff 1\n")}) {
    auto vocab = Vocabulary::parse(content);
    ASSERT_FALSE(vocab) << content;
    EXPECT_EQ(vocab.error().kind, ParakeetError::Kind::Io);
    EXPECT_EQ(vocab.error().display(), "I/O error");
  }
  EXPECT_EQ(Vocabulary::parse("a 1").error().cause, "Missing <blk> token in vocabulary");
}

}  // namespace
