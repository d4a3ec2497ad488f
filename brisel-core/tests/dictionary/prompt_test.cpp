// The recognition prompt built from the most used vocabulary terms.

#include "dictionary/prompt.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"
#include "llm/log_capture.h"

namespace {

using brisel_core::dictionary::build_initial_prompt;

class Prompt : public brisel_core::database::row_test::RowFixture {
 protected:
  void term(const std::string& text, int frequency, const std::string& last_seen) {
    run("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES (?, ?, 'manual', ?, "
        "'2026-01-01T00:00:00+00:00', ?)",
        {"dict-" + text, text, frequency, last_seen});
  }
};

TEST_F(Prompt, EmptyVocabularyGivesNoPromptAndSaysSo) {
  brisel_core::llm::test::LogCapture logs("brisel_core::dictionary");
  EXPECT_EQ(build_initial_prompt(pool()), std::nullopt);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO 📖 dictionary: no terms yet, initial_prompt is empty"}));

  pool().close();
  EXPECT_EQ(build_initial_prompt(pool()), std::nullopt);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1].rfind("WARN dictionary: failed to build initial prompt: ", 0), 0u) << logs.lines()[1];
}

TEST_F(Prompt, MostFrequentThenLatestFirstWithCommasKept) {
  term("Acme, Inc.", 1, "2026-02-01T00:00:00+00:00");
  term("Zara", 5, "2026-01-01T00:00:00+00:00");
  term("Kristian", 1, "2026-03-01T00:00:00+00:00");
  brisel_core::llm::test::LogCapture logs("brisel_core::dictionary");
  EXPECT_EQ(build_initial_prompt(pool()), "Zara, Kristian, Acme, Inc.");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO 📖 dictionary: built initial_prompt with 3 term(s): Zara, Kristian, Acme, Inc."}));
}

TEST_F(Prompt, AtMostFiftyTerms) {
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    char day[40];
    std::snprintf(day, sizeof day, "2026-01-01T00:%02d:00+00:00", i);
    term("T" + std::to_string(i), 1, day);
  }
  // The newest 50: T59 down to T10.
  for (int i = 59; i >= 10; --i) expected += (i < 59 ? ", T" : "T") + std::to_string(i);
  EXPECT_EQ(build_initial_prompt(pool()), expected);
}

}  // namespace
