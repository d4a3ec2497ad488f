// The summary-language keys of metadata.json and the detection of a transcript's language (CLD2).

#include "llm/summary_language.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {
namespace summary_language_test {

namespace fs = std::filesystem;
using namespace brisel_core::llm::summary_language;

using brisel_core::test_support::read_file;

// The table fixes the rules: surrounding blanks go, case is ignored, "_" counts as "-" and a
// region is dropped, so " pt_BR " becomes "pt". Chinese keeps one regional form, "zh-tw", which
// the script tag in "zh-Hant" does not select.
TEST(SummaryLanguage, NormalisedCodes) {
  const std::pair<const char*, const char*> ok[] = {{" pt_BR ", "pt"}, {"zh_TW", "zh-tw"}, {"zh-CN", "zh"}, {"EN", "en"},
                                                    {"zh-Hant", "zh"}, {"EN-us", "en"}, {"no", "no"}};
  for (const auto& [in, out] : ok) EXPECT_EQ(normalise_supported_summary_language(in), out) << in;
  EXPECT_EQ(normalise_supported_summary_language("Danish").error(), "Unsupported summary language: Danish");
  EXPECT_EQ(normalise_supported_summary_language("nb").error(), "Unsupported summary language: nb");
  // Blank input is named "empty" in the message; quoting it would leave nothing visible after the
  // colon.
  EXPECT_EQ(normalise_supported_summary_language("   ").error(), "Unsupported summary language: empty");
}

// The steps share one metadata.json, so their order matters: several checks start from what an
// earlier write left there.
TEST(SummaryLanguage, WritesKeepOtherKeysAndRefusalsLeaveTheFileAlone) {
  brisel_core::test_support::ScratchDir dir;
  const auto file = dir.path() / "metadata.json";
  ASSERT_TRUE(write_summary_language_to_metadata(dir.path(), std::nullopt));
  EXPECT_EQ(read_file(file), "{}") << "no value into a folder without the file: an empty object";
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before the
  // next line reads it.
  std::ofstream(file) << R"({"version":"1.0","detected_summary_language":"da","meeting_name":"M"})";
  ASSERT_TRUE(write_summary_language_to_metadata(dir.path(), std::string(" pt_BR ")));
  // The whole file is written again, with keys sorted and a two-space indent, so "version" moves
  // from first to last although its value is kept.
  EXPECT_EQ(read_file(file), "{\n  \"detected_summary_language\": \"da\",\n  \"meeting_name\": \"M\",\n  \"summary_language\": \"pt\",\n  \"version\": \"1.0\"\n}");
  EXPECT_EQ(read_summary_language_from_metadata(dir.path()).value(), "pt");
  EXPECT_EQ(read_detected_summary_language_from_metadata(dir.path()).value(), "da");

  const std::string before = read_file(file);
  EXPECT_EQ(write_summary_language_to_metadata(dir.path(), std::string("Danish")).error(), "Unsupported summary language: Danish");
  EXPECT_EQ(read_file(file), before);
  ASSERT_TRUE(write_summary_language_to_metadata(dir.path(), std::nullopt));
  // The outer value() says the read succeeded, the inner nullopt that no language is set. A file
  // that does not parse gives an error instead.
  EXPECT_EQ(read_summary_language_from_metadata(dir.path()).value(), std::nullopt);

  // Valid JSON whose root is not an object is refused by the writer but read as "no language"; the
  // cut-off "{" below is an error for both.
  std::ofstream(file) << "[1]";
  EXPECT_EQ(write_summary_language_to_metadata(dir.path(), std::string("da")).error(),
            "Failed to parse metadata.json: root value must be a JSON object");
  EXPECT_EQ(read_file(file), "[1]");
  EXPECT_EQ(read_summary_language_from_metadata(dir.path()).value(), std::nullopt);
  std::ofstream(file) << "{";
  EXPECT_EQ(write_summary_language_to_metadata(dir.path(), std::string("da")).error(), "Failed to parse metadata.json");
  EXPECT_EQ(read_summary_language_from_metadata(dir.path()).error(), "Failed to parse metadata.json");
  // A write the system refuses is answered with the file's name, not the system's words.
  const auto gone = dir.path() / "gone";
  EXPECT_EQ(write_summary_language_to_metadata(gone, std::string("da")).error(), "Failed to write " + (gone / "metadata.json").string());

  // A blank or non-string value counts as no choice, and a stored code is normalised on reading
  // too. A non-blank unknown code such as "xx" is an error.
  const std::pair<const char*, std::optional<std::string>> stored[] = {
      {R"({"summary_language":"  "})", std::nullopt}, {R"({"summary_language":5})", std::nullopt}, {R"({"summary_language":"DA"})", "da"}};
  for (const auto& [content, read] : stored) {
    std::ofstream(file) << content;
    EXPECT_EQ(read_summary_language_from_metadata(dir.path()).value(), read) << content;
  }
  std::ofstream(file) << R"({"summary_language":"xx"})";
  EXPECT_EQ(read_summary_language_from_metadata(dir.path()).error(), "Unsupported summary language: xx");
}

TEST(SummaryLanguage, DetectionWeighsLettersNotLines) {
  const std::string danish = "Vi skal have budgettet færdigt inden fredag, og alle skal sende deres tal til Anne i morgen.";
  const std::string english_long =
      "We need to finish the budget before Friday and everyone should send their numbers to Anne tomorrow morning, thank you all "
      "for coming to this meeting today, it was really productive and I think we made good progress on every point we discussed.";
  const std::string english_short = "We need to finish the budget before Friday, thanks.";

  // By lines Danish leads two to one, but it has 2 x 74 = 148 letters against 198 English ones, so
  // English wins. With the short English line the count is 148 to 41 and Danish wins.
  auto long_english = detect_summary_language({danish, danish, english_long});
  EXPECT_EQ(long_english.reason, SummaryLanguageDetectionReason::Detected);
  EXPECT_EQ(long_english.language, "en");
  auto more_danish = detect_summary_language({danish, danish, english_short});
  EXPECT_EQ(more_danish.language, "da");

  // These lines hold 17 + 3 = 20 letters between them. Too few letters gives the same reason as no
  // lines at all, and no language.
  auto few_letters = detect_summary_language({"Hello there, friends", "12345 67890 12345 67890 abc", ""});
  EXPECT_EQ(few_letters.reason, SummaryLanguageDetectionReason::Empty);
  EXPECT_EQ(few_letters.language, std::nullopt);
  EXPECT_EQ(detect_summary_language({}).reason, SummaryLanguageDetectionReason::Empty);
  EXPECT_EQ(json_text(SummaryLanguageDetectionReason::LowConfidence), "low_confidence");
  EXPECT_EQ(detect_summary_language_from_text(english_long), "en");
}

// The detector reads a character's following bytes by its first byte: text that ends inside a
// character, or holds stray bytes, must never make it read past the text. The text here ends right
// before an unreadable page, so a read past it ends the program.
TEST(SummaryLanguage, DetectionOfInvalidUtf8NeverReadsPastTheText) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two adjacent pages are mapped and the second is then made unreadable. Its start is a page
  // boundary, as mprotect requires.
  auto* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  const std::string english =
      "We need to finish the budget before Friday and everyone should send their numbers to Anne tomorrow morning, thank you all.";
  // The tails are a four-byte character cut after its first byte, a three-byte one cut after its
  // second, and bytes that valid UTF-8 does not contain. The text also has two stray continuation
  // bytes in its middle.
  for (const std::string& tail : {std::string("\xf0"), std::string("\xe2\x82"), std::string("\xff\xfe\xc0")}) {
    const std::string text = english + " \x80\xbf " + english + tail;
    // Right-aligns the text in the first page: with 4096-byte pages and a text of 249 bytes it
    // starts at offset 3847 and its last byte is at 4095. The text must fit in one page, and no
    // terminating NUL follows it.
    char* at = area + page - text.size();
    std::memcpy(at, text.data(), text.size());
    auto found = detect_text(std::string_view(at, text.size()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->code, "en");
    // This call gets a copy of the text away from the unreadable page, so it checks the language
    // found, not the reads.
    EXPECT_EQ(detect_summary_language({std::string(text)}).language, "en");
  }
  munmap(area, 2 * page);
}

}  // namespace summary_language_test
}  // namespace
