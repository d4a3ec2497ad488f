// The recognition prompt built from the most used vocabulary terms.

#include "dictionary/prompt.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"
#include "llm/log_capture.h"

namespace {

using brisel_core::dictionary::build_initial_prompt;
using brisel_core::dictionary::fit_terms;
using brisel_core::dictionary::PromptWindow;

// A tokenizer of one token per byte, as a model without merges for these letters counts.
PromptWindow bytes_window(std::size_t max_tokens) {
  return PromptWindow{max_tokens, [](std::string_view text) { return text.size(); }};
}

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
  // The terms stay out of the info line: only their count is logged at info.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO 📖 dictionary: built initial_prompt with 3 term(s)"}));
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

TEST(PromptWindowFit, KeepsTheMostUsedTermsThatFitInTheirOrder) {
  const std::vector<std::string> terms = {"Zara", "Kristian Holm", "Acme, Inc.", "Bo", "Tolmar"};
  struct Case {
    std::size_t max_tokens;
    std::string prompt;
    std::size_t kept;
  };
  const Case cases[] = {
      {1000, "Zara, Kristian Holm, Acme, Inc., Bo, Tolmar", 5},
      {43, "Zara, Kristian Holm, Acme, Inc., Bo, Tolmar", 5},  // exactly the whole prompt
      {42, "Zara, Kristian Holm, Acme, Inc., Bo", 4},
      // A term too long for what is left is passed over; the shorter ones after it still go in.
      {27, "Zara, Kristian Holm, Bo", 3},
      {10, "Zara, Bo", 2},
      {4, "Zara", 1},
      {3, "Bo", 1},  // even the first term when it does not fit alone
      {1, "", 0},
  };
  for (const auto& c : cases) {
    const auto fitted = fit_terms(terms, bytes_window(c.max_tokens));
    EXPECT_EQ(fitted.text, c.prompt) << c.max_tokens;
    EXPECT_EQ(fitted.terms, c.kept) << c.max_tokens;
    EXPECT_LE(fitted.text.size(), c.max_tokens);
  }
}

TEST_F(Prompt, AWindowKeepsTheMostUsedTermsAndSaysWhatItLeftOut) {
  term("Zara", 5, "2026-01-01T00:00:00+00:00");
  term(std::string(60, 'x'), 4, "2026-01-01T00:00:00+00:00");
  term("Bo", 1, "2026-01-01T00:00:00+00:00");
  brisel_core::llm::test::LogCapture logs("brisel_core::dictionary");
  EXPECT_EQ(build_initial_prompt(pool(), bytes_window(20)), "Zara, Bo");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO 📖 dictionary: 1 of 3 term(s) left out to keep the prompt within the recogniser's 20 tokens",
                                                    "INFO 📖 dictionary: built initial_prompt with 2 term(s)"}));
  EXPECT_EQ(build_initial_prompt(pool(), bytes_window(1)), std::nullopt);
  EXPECT_EQ(logs.lines().back(), "INFO 📖 dictionary: no term fits the recogniser's prompt of 1 tokens, initial_prompt is empty");
}

}  // namespace
