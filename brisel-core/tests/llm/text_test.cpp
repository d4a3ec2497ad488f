// The text functions around every model answer: the cleaner, the leftover-marker test, the token
// estimate and the language names, as tables; and answers a hostile or broken model might send.

#include "llm/text.h"

#include <gtest/gtest.h>

#include "llm/log_capture.h"
#include "text/unicode.h"

namespace {
namespace text_test {

using namespace brisel_core::llm::text;
using brisel_core::llm::test::LogCapture;

// Each row runs the whole cleaner, and the expected text depends on the order of its steps:
// reasoning blocks go before the fence is looked for, and white space at the ends is trimmed.
TEST(CleanLlmMarkdown, RemovesReasoningBlocksAndOneEnclosingFence) {
  struct Case {
    std::string name;
    std::string answer;
    std::string cleaned;
    bool stripped;
    bool warns;  // a reasoning marker is left over
  };
  // A block ends at the first closing tag of either spelling, so <think>a</think>keep</think>
  // leaves "keep</think>" and a warning. Text around blocks keeps its spaces, hence "A  B  C" with
  // two between the letters. A fence is removed if it opens with exactly ``` or ```markdown
  // followed directly by a line break and its closing backticks end the answer. One level goes and
  // an inner fence stays. Each stray byte becomes its own U+FFFD.
  const std::vector<Case> cases = {
      {"block then heading", "<think>weighing it up</think>\n\n# Weekly sync", "# Weekly sync", true, false},
      {"capitals, attribute, space before >", "<THINK mode=\"deep\">x\ny</think >\n# R", "# R", true, false},
      {"think closed by thinking", "<think>a</thinking>Body", "Body", true, false},
      {"thinking closed by think", "<thinking>a</think>Body", "Body", true, false},
      {"two blocks, text kept around them", "A <think>x</think> B <thinking>y</thinking> C", "A  B  C", true, false},
      {"shortest block only", "<think>a</think>keep</think>", "keep</think>", true, true},
      {"opening tag never closed", "  <think>never closed\n# Report  ", "<think>never closed\n# Report", false, true},
      {"lone closing tag", "Body</think>", "Body</think>", false, true},
      {"markdown fence", "```markdown\n# R\n- a\n```", "# R\n- a", false, false},
      {"bare fence", "```\n  # R\n```", "# R", false, false},
      {"markdown fence with CRLF", "```markdown\r\n# R\r\n```", "# R", false, false},
      {"bare fence with CRLF", "```\r\n# R\r\n```", "# R", false, false},
      {"language tag md stays", "```md\n# R\n```", "```md\n# R\n```", false, false},
      {"space before the line break stays", "``` \n# R\n```", "``` \n# R\n```", false, false},
      {"upper-case tag stays", "```Markdown\n# R\n```", "```Markdown\n# R\n```", false, false},
      {"closing fence not last stays", "```\n# R\n```\nmore", "```\n# R\n```\nmore", false, false},
      {"only three backticks", "```", "```", false, false},
      {"empty fence", "```\n```", "", false, false},
      {"one fence level only", "```\n```\nx\n```\n```", "```\nx\n```", false, false},
      {"block inside a fence: block first, then fence", "```markdown\n<think>plan</think>\n# R\n```", "# R", true, false},
      {"Unicode white space trimmed", "\u00a0\u3000# R\u2003\n", "# R", false, false},
      {"only a block", "<think>all of it</think>", "", true, false},
      {"bytes that are not UTF-8", "ok \xff\xfe end", "ok \uFFFD\uFFFD end", false, false},
      {"truncated character at the end", "caf\xc3", "caf\uFFFD", false, false},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that a warning from one answer is not counted against the
    // next.
    LogCapture log("brisel_core::llm::text");
    const auto result = clean_llm_markdown_detailed(c.answer);
    EXPECT_EQ(result.markdown, c.cleaned) << c.name;
    EXPECT_EQ(result.reasoning_stripped, c.stripped) << c.name;
    // Checked on the cleaned text, because removed blocks no longer matter. The same flag decides
    // below whether the warning is expected, which ties the log line to this test for markers.
    EXPECT_EQ(contains_reasoning_marker(result.markdown), c.warns) << c.name;
    const std::vector<std::string> warning = {"WARN LLM output contains an unterminated reasoning marker"};
    EXPECT_EQ(log.lines(), c.warns ? warning : std::vector<std::string>{}) << c.name;
  }
}

TEST(CleanLlmMarkdown, HostileAnswersEndInACleanedText) {
  // Many openings and no closing tag: nothing is removed, and the scan stays linear.
  std::string unclosed;
  // 1.4 million characters in which every tag opens a block and none closes one. Looking through
  // the rest of the text again from each opening would take quadratic time.
  for (int i = 0; i < 200000; ++i) unclosed += "<think>";
  EXPECT_EQ(clean_llm_markdown_detailed(unclosed).markdown, unclosed);

  // Many complete blocks, nested openings inside them, closings left over.
  std::string blocks;
  // In each round the block runs from the first <think> to the first </think>, taking the nested
  // openings with it. What stays is "</think>y", nine characters, so the first 16 are one whole
  // remainder and seven characters of the next.
  for (int i = 0; i < 100000; ++i) blocks += "<think><think><thinking>x</think></think>y";
  const auto cleaned = clean_llm_markdown_detailed(blocks);
  EXPECT_TRUE(cleaned.reasoning_stripped);
  EXPECT_EQ(cleaned.markdown.substr(0, 16), "</think>y</think");
  EXPECT_TRUE(contains_reasoning_marker(cleaned.markdown));

  // A large answer of arbitrary bytes comes out as UTF-8 of a similar size.
  std::string noise(4 << 20, '\0');
  // Bytes computed from the index look random but are the same on every run, so a failure can be
  // repeated.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto from_noise = clean_llm_markdown_detailed(noise);
  EXPECT_TRUE(brisel_core::text::is_valid_utf8(from_noise.markdown));
  // Replacing a stray byte with the three bytes of U+FFFD can make the text grow, so just a lower
  // bound is checked: more than half of the 4 MiB must survive.
  EXPECT_GT(from_noise.markdown.size(), noise.size() / 2);
}

// A provider's text: each escape sequence goes as far as its form goes and no further, a stray ESC
// alone, a lone CR ends its line, bytes that are not UTF-8 become U+FFFD; every other character
// stays, written escaped or raw.
TEST(ProviderText, KeepsEverythingButTheControlsAndTheSequencesThemselves) {
  using namespace std::string_literals;
  // The literals are split because a hex escape swallows every hex digit after it: without the
  // break, "\xB8" would run on into "de". Some characters here contain bytes from 0x80 to 0x9F,
  // such as the 0x85 in "\xC3\x85", so C1 controls must be recognised as whole characters and not
  // byte by byte.
  const std::string intl = "M\xC3\xB8" "de i \xC3\x85rhus, \xE4\xBC\x9A\xE8\xAD\xB0 \xF0\x9F\x99\x82 e\xCC\x81 \xE2\x82\xAC \xE2\x80\x8F\xD9\x85";
  const struct {
    const char* name;
    // A std::string rather than a pointer, so that the row with a NUL, written with the s suffix,
    // keeps what follows it.
    std::string text;
    std::string kept;
  } cases[] = {
      {"an OSC without its end keeps the rest", "Before \x1b]0;title After the title.", "Before 0;title After the title."},
      {"an OSC whose end is on a later line", "a\x1b]0;t\nb\a c", "a0;t\nb c"},
      {"an OSC cut by another escape", "a\x1b]0;t\x1b[1mb", "a0;tb"},
      {"an OSC ended by BEL", "a\x1b]0;title\ab", "ab"},
      {"an OSC ended by ESC \\", "a\x1b]8;;https://x\x1b\\link", "alink"},
      {"an OSC ended by U+009C", "a\x1b]2;t\xC2\x9C" "b", "ab"},
      {"ESC before a letter goes alone", "Alpha \x1bHello", "Alpha Hello"},
      {"CSI to its final byte", "\x1b[1;31mred\x1b[0m \x1b[?25l.", "red ."},
      {"CSI cut short at the end", "x\x1b[12", "x"},
      {"two-byte escapes", "a\x1b" "7b\x1b" "8c\x1b=d\x1b\\e", "abcde"},
      {"intermediate and final bytes", "\x1b(Bx\x1b#8y", "xy"},
      {"an intermediate without a final byte", "x\x1b(\n", "x(\n"},
      {"ESC at the end, ESC ESC", "\x1b\x1b[0mx\x1b", "x"},
      {"CRLF and a lone CR", "a\r\nb\rc\r", "a\nb\nc\n"},
      {"C0, DEL and C1 controls", "a\0b\x7f"s + "c\x07" "d\xC2\x85" "e \xC2\x9B" "f", "abcde f"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"bytes that are not UTF-8", "bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"text of every script", intl, intl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_text(c.text), c.kept) << c.name;
    // Cleaned text must pass through unchanged, so removing one sequence may not leave another
    // behind.
    EXPECT_EQ(provider_text(c.kept), c.kept) << c.name << ": once is enough";
  }
}

TEST(ReasoningMarker, FindsOpeningAndClosingTagsAnywhere) {
  // Case, attributes and white space before the closing > do not hide a tag.
  for (std::string text : {"<think>", "</think>", "<thinking>", "</THINKING>", "a <think data-x=1> b", "</think\n>", "x<think>y</think>z"}) {
    EXPECT_TRUE(contains_reasoning_marker(text)) << text;
  }
  // The name must directly follow the bracket and end there, so "<thinker>" and "< think>" do not
  // count, and HTML entities are not decoded.
  for (std::string text : {"", "think", "<thinker>", "< think>", "<th ink>", "&lt;think&gt;"}) {
    EXPECT_FALSE(contains_reasoning_marker(text)) << text;
  }
}

TEST(RoughTokenCount, CountsCharactersNotBytes) {
  // The estimate is 0.35 tokens per character, rounded up: two characters give 0.7 and so 1, three
  // give 1.05 and so 2, and 10572 give 3700.2 and so 3701.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"a", 1},
      {"ab", 1},
      {"abc", 2},
      {std::string(20, 'x'), 7},  // 20 × 0.35 lands on a whole number
      {std::string(1000, 'x'), 350},
      {std::string(10572, 'x'), 3701},
      {"\u20ac\u20ac\u20ac", 2},  // three characters of three bytes each
      {"\xff\xff\xff", 2},        // a stray byte is one character
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(rough_token_count(text), tokens) << text.size() << " bytes";
}

TEST(LanguageName, NormalisesTheCodeAndKnowsTheTable) {
  // Case is ignored and an underscore counts as a hyphen. "zh-TW" has a name of its own, while
  // other regions fall back to the part before the hyphen, so "zh-Hant" is plain Chinese. White
  // space is not trimmed, and "eng" is not shortened to "en".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en", "English"},   {"EN", "English"},   {"en-US", "English"},  {"pt-BR", "Portuguese"}, {"PT_br", "Portuguese"},
      {"zh-TW", "Traditional Chinese"},         {"zh_tw", "Traditional Chinese"},           {"zh-CN", "Chinese"},
      {"zh-Hant", "Chinese"},                   {"no", "Norwegian"}, {"da", "Danish"},      {"uk", "Ukrainian"},
      {"he", "Hebrew"},    {"nb", std::nullopt}, {"eng", std::nullopt}, {"", std::nullopt},  {" en", std::nullopt},
      {"e", std::nullopt}, {"-en", std::nullopt},
  };
  for (const auto& [code, name] : cases) {
    const auto found = language_name_from_code(code);
    // The name found is copied into an optional string, so that an unknown code can be compared
    // with std::nullopt directly.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, name) << "'" << code << "'";
  }
}

}  // namespace text_test
}  // namespace
