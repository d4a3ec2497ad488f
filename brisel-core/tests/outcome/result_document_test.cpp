// The stored result of a write-up and its English cache: title removal, the failure texts, the
// exact JSON form, and when a stored English report may be reused.

#include "outcome/result_document.h"

#include <gtest/gtest.h>

namespace {
namespace result_document_test {

using namespace brisel_core::outcome;
using nlohmann::json;

// Builds stored summary documents in memory and checks both what goes into them and when their
// English text may be taken out again. source() supplies the cache key that goes into a document,
// and its defaults let a test change just the provider or the temperature.
// build_summary_result_json stores that key beside the English markdown.
// extract_cached_english_markdown later compares it with the current one, so a case built from the
// same defaults matches and a changed argument does not.
SummaryCacheSource source(std::string provider = "ollama", std::optional<float> temperature = 0.7F) {
  return build_summary_cache_source("transcript", "", "standard_meeting", "tfp", 3700, std::move(provider), "llama3.2",
                                    std::string("http://box:11434"), std::nullopt, std::nullopt, temperature, std::nullopt);
}

TEST(ResultDocument, DropsTheTitleLineAndKeepsItInTheEnglishCache) {
  // The language code is given with blanks around it and still resolves to Danish. The last two
  // arguments are false and true, so the flags checked below would show it if they were swapped.
  auto doc = build_summary_result_json("# Title\n\n## Summary\n- a\n", "# Title\n\n## Summary\n- a\n", source(), std::string(" da "), false, true);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["markdown"], "## Summary\n- a");
  EXPECT_EQ((*doc)["english_cache"]["markdown"], "# Title\n\n## Summary\n- a");
  EXPECT_EQ((*doc)["english_cache"]["output_language"], "Danish");
  EXPECT_EQ((*doc)["normalization_fallback"], true);
  EXPECT_EQ((*doc)["reasoning_stripped"], false);
  // Compact, keys in byte order, a 32-bit float written as its exact value.
  EXPECT_NE(doc->dump().find(R"("temperature":0.699999988079071,"template_fingerprint")"), std::string::npos) << doc->dump();
  // With a start position of 0, rfind can only match at the very beginning, so this tests the
  // prefix of the dump.
  EXPECT_EQ(doc->dump().rfind(R"({"english_cache":)", 0), 0u);

  // Neither first line counts as a title: one is a second-level heading, the other has no blank
  // after its mark.
  const std::pair<std::string, std::string> kept[] = {{"## Only\n- x", "## Only\n- x"}, {"#NoBlank\nx", "#NoBlank\nx"}};
  for (const auto& [in, out] : kept) EXPECT_EQ((*build_summary_result_json(in, in, source(), std::nullopt, false, false))["markdown"], out);

  // The title has words here, so the text passes the first check for content. What remains after
  // its removal is empty or bare heading marks, which gives the other error message.
  for (const char* title_only : {"# Only a title", "# Only a title\n\n## \n#", "# T\n###\t#"}) {
    const auto refused = build_summary_result_json(title_only, "# E", source(), std::nullopt, false, false);
    ASSERT_FALSE(refused) << testing::PrintToString(title_only) << " was stored as " << refused->dump();
    EXPECT_EQ(refused.error(), "Final summary contains no visible content after title removal");
  }
  // Heading marks and white space alone are no content, however many headings they make.
  for (const char* marks_only : {"# ", "#", "#\n\n", "  #\r\n", "#\n\n# \n\n#", "## #\n\u00a0###"}) {
    for (const bool english : {false, true}) {
      // The marks go into one of the two texts while the other stays valid, so the message has to
      // name the text that was at fault.
      const auto refused = english ? build_summary_result_json("# T\nbody", marks_only, source(), std::nullopt, false, false)
                                   : build_summary_result_json(marks_only, "# E", source(), std::nullopt, false, false);
      ASSERT_FALSE(refused) << testing::PrintToString(marks_only) << " was stored as " << refused->dump();
      EXPECT_EQ(refused.error(), english ? "English summary returned no visible summary content after reasoning removal"
                                         : "Final summary returned no visible summary content after reasoning removal");
    }
  }
  // An empty title line goes like any other.
  EXPECT_EQ((*build_summary_result_json("#\n## Summary\n- a", "# E", source(), std::nullopt, false, false))["markdown"], "## Summary\n- a");
  EXPECT_EQ(build_summary_result_json("   ", "# E", source(), std::nullopt, false, false).error(),
            "Final summary returned no visible summary content after reasoning removal");
  EXPECT_EQ(build_summary_result_json("# T\nbody", "", source(), std::nullopt, false, false).error(),
            "English summary returned no visible summary content after reasoning removal");
}

TEST(EnglishCache, ReusedOnlyForAnotherKnownLanguageWithTheSameSource) {
  // The two documents differ only in the output language they record, Danish or null. The cases
  // below point at these strings, which therefore have to outlive the table.
  const std::string after_danish = build_summary_result_json("# T\nbody", "# T\nEnglish body", source(), std::string("da"), false, false)->dump();
  const std::string before_any = build_summary_result_json("# T\nbody", "# T\nEnglish body", source(), std::nullopt, false, false)->dump();
  struct Case {
    const std::string* stored;
    SummaryCacheSource current;
    std::optional<std::string> language;
    bool reused;
  };
  const Case cases[] = {
      {&after_danish, source(), "de", true},
      {&after_danish, source(), "da", false},           // same language: written afresh
      {&after_danish, source(), "en", false},           // English never comes from the cache
      {&after_danish, source(), std::nullopt, false},
      {&after_danish, source(), "xx", false},           // not a known code
      {&before_any, source(), "da", true},              // output_language null
      {&after_danish, source("Ollama"), "de", false},   // provider spelled otherwise
      {&after_danish, source("ollama", 0.8F), "de", false},
      {&after_danish, source("ollama", std::nullopt), "de", false},
  };
  for (const auto& c : cases) {
    auto got = extract_cached_english_markdown(*c.stored, c.current, c.language);
    // A cache that does not apply is still a successful call with an empty optional inside. An
    // error is kept for input that is not JSON at all, as checked after the loop.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.reused) << c.language.value_or("-");
    if (*got) {
      EXPECT_EQ(**got, "# T\nEnglish body");
    }
  }
  EXPECT_FALSE(extract_cached_english_markdown("not json", source(), "de"));
  for (const char* other : {R"({"markdown":"saved"})", R"({"english_cache":{"markdown":"x"}})", R"([1])",
                            R"({"english_cache":{"markdown":"  ","source":{}}})"})
    EXPECT_EQ(*extract_cached_english_markdown(other, source(), "de"), std::nullopt) << other;
  // A key given twice, or an integer field holding a fraction, makes the cache unreadable.
  json doc = json::parse(before_any);
  // The source holds 3700, so a reader that cut 3700.5 down to an integer would wrongly see a
  // match.
  doc["english_cache"]["source"]["token_threshold"] = 3700.5;
  EXPECT_EQ(*extract_cached_english_markdown(doc.dump(), source(), "de"), std::nullopt);
  std::string twice = before_any;
  // A replaced length of 0 makes this an insertion. The wrong name comes first and the matching
  // llama3.2 second, so a reader that let the last key win would reuse the text.
  twice.replace(twice.find(R"("model_name")"), 0, R"("model_name":"other",)");
  EXPECT_EQ(*extract_cached_english_markdown(twice, source(), "de"), std::nullopt);
}

}  // namespace result_document_test
}  // namespace
