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

TEST(CleanLlmMarkdown, RemovesReasoningBlocksAndOneEnclosingFence) {
  struct Case {
    std::string name;
    std::string answer;
    std::string cleaned;
    bool stripped;
    bool warns;  // a reasoning marker is left over
  };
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
    LogCapture log("brisel_core::llm::text");
    const auto result = clean_llm_markdown_detailed(c.answer);
    EXPECT_EQ(result.markdown, c.cleaned) << c.name;
    EXPECT_EQ(result.reasoning_stripped, c.stripped) << c.name;
    EXPECT_EQ(contains_reasoning_marker(result.markdown), c.warns) << c.name;
    const std::vector<std::string> warning = {"WARN LLM output contains an unterminated reasoning marker"};
    EXPECT_EQ(log.lines(), c.warns ? warning : std::vector<std::string>{}) << c.name;
  }
}

TEST(CleanLlmMarkdown, HostileAnswersEndInACleanedText) {
  // Many openings and no closing tag: nothing is removed, and the scan stays linear.
  std::string unclosed;
  for (int i = 0; i < 200000; ++i) unclosed += "<think>";
  EXPECT_EQ(clean_llm_markdown_detailed(unclosed).markdown, unclosed);

  // Many complete blocks, nested openings inside them, closings left over.
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "<think><think><thinking>x</think></think>y";
  const auto cleaned = clean_llm_markdown_detailed(blocks);
  EXPECT_TRUE(cleaned.reasoning_stripped);
  EXPECT_EQ(cleaned.markdown.substr(0, 16), "</think>y</think");
  EXPECT_TRUE(contains_reasoning_marker(cleaned.markdown));

  // A large answer of arbitrary bytes comes out as UTF-8 of a similar size.
  std::string noise(4 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto from_noise = clean_llm_markdown_detailed(noise);
  EXPECT_TRUE(brisel_core::text::is_valid_utf8(from_noise.markdown));
  EXPECT_GT(from_noise.markdown.size(), noise.size() / 2);
}

TEST(ReasoningMarker, FindsOpeningAndClosingTagsAnywhere) {
  for (std::string text : {"<think>", "</think>", "<thinking>", "</THINKING>", "a <think data-x=1> b", "</think\n>", "x<think>y</think>z"}) {
    EXPECT_TRUE(contains_reasoning_marker(text)) << text;
  }
  for (std::string text : {"", "think", "<thinker>", "< think>", "<th ink>", "&lt;think&gt;"}) {
    EXPECT_FALSE(contains_reasoning_marker(text)) << text;
  }
}

TEST(RoughTokenCount, CountsCharactersNotBytes) {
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
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en", "English"},   {"EN", "English"},   {"en-US", "English"},  {"pt-BR", "Portuguese"}, {"PT_br", "Portuguese"},
      {"zh-TW", "Traditional Chinese"},         {"zh_tw", "Traditional Chinese"},           {"zh-CN", "Chinese"},
      {"zh-Hant", "Chinese"},                   {"no", "Norwegian"}, {"da", "Danish"},      {"uk", "Ukrainian"},
      {"he", "Hebrew"},    {"nb", std::nullopt}, {"eng", std::nullopt}, {"", std::nullopt},  {" en", std::nullopt},
      {"e", std::nullopt}, {"-en", std::nullopt},
  };
  for (const auto& [code, name] : cases) {
    const auto found = language_name_from_code(code);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, name) << "'" << code << "'";
  }
}

}  // namespace text_test
}  // namespace
