// The small pure pieces around a write-up's input and its English cache: the FNV fingerprints, the
// template fingerprint, the line time stamps and the default template per model.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/templates/loader.h"
#include "outcome/english_cache.h"
#include "outcome/input_text.h"
#include "outcome/template_choice.h"

namespace {
namespace outcome_keys_test {

using namespace brisel_core::outcome;

TEST(Fingerprint, PublishedFnv1aVectorsWithTheByteCount) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "cbf29ce484222325:0"},
      {"a", "af63dc4c8601ec8c:1"},
      {"abc", "e71fa2190541574b:3"},
      {"foobar", "85944171f73967e8:6"},
      // Bytes, not characters: "é" is two bytes; a NUL is hashed like any other byte.
      {"\xc3\xa9", "0ac21707b7181e01:2"},
      {std::string("a\0b", 3), "e5d29919042666b2:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.text), c.expected) << c.text;
}

TEST(Fingerprint, TemplateFingerprintCoversBothRenderingsAndChangesWithAnyOfThem) {
  auto standard = brisel_core::llm::templates::loader::get_template("standard_meeting");
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(template_cache_fingerprint(*standard),
            fingerprint(standard->to_markdown_structure() + "\n---SECTION-INSTRUCTIONS---\n" + standard->to_section_instructions()));

  auto changed = *standard;
  changed.sections[2].item_format = "- [ ] Task";
  EXPECT_NE(template_cache_fingerprint(changed), template_cache_fingerprint(*standard));
  changed = *standard;
  changed.sections[0].title = "Overview";
  EXPECT_NE(template_cache_fingerprint(changed), template_cache_fingerprint(*standard));
  // The name and description reach neither rendering, so they do not key the cache.
  changed = *standard;
  changed.name = "Renamed";
  EXPECT_EQ(template_cache_fingerprint(changed), template_cache_fingerprint(*standard));
}

TEST(Stamp, WholeSecondsAsMinutesAndSeconds) {
  const struct {
    double seconds;
    std::string expected;
  } cases[] = {
      {0, "[00:00]"},
      {65.9, "[01:05]"},
      {3600, "[60:00]"},
      {7385, "[123:05]"},
      {-3, "[00:00]"},
      {std::nan(""), "[00:00]"},
      {-std::numeric_limits<double>::infinity(), "[00:00]"},
      {std::numeric_limits<double>::infinity(), "[307445734561825860:15]"},
      {1e30, "[307445734561825860:15]"},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp(c.seconds), c.expected) << c.seconds;
}

TEST(OutcomeTemplateFor, CompactOnlyForSmallCatalogueModelsOfTheOnDeviceProvider) {
  const struct {
    std::string provider, model, expected;
  } cases[] = {
      {"builtin-ai", "gemma3:1b", "standard_meeting_compact"},   // 1019 MB
      {"builtin-ai", "qwen3.5:2b", "standard_meeting_compact"},  // 1221 MB
      {"builtin-ai", "qwen3.5:4b", "standard_meeting"},          // 2614 MB
      {"builtin-ai", "llama3", "standard_meeting"},              // not in the catalogue
      {"builtin-ai", "Gemma3:1b", "standard_meeting"},           // names compare exactly
      {"localllama", "gemma3:1b", "standard_meeting"},           // only the stored spelling counts
      {"BuiltIn-AI", "gemma3:1b", "standard_meeting"},
      {"ollama", "gemma3:1b", "standard_meeting"},
      {"openai", "gpt-4o", "standard_meeting"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_template_for(c.provider, c.model), c.expected) << c.provider << " " << c.model;
}

}  // namespace outcome_keys_test
}  // namespace
