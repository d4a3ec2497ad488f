// The trimming and number rules the outcome parser applies to action items and time stamps.

#include "sessions/outcome_text_rules.h"

#include <gtest/gtest.h>

namespace {
namespace outcome_text_rules_test {

using namespace brisel_core::sessions::outcome_text_rules;

// Only the end of the text is trimmed, of blanks, dashes, commas, semicolons and opening
// parentheses, so that the separator before an owner marker goes with it. Text made up of nothing
// else becomes empty.
TEST(OutcomeTextRules, TaskTextBeforeTheOwnerMarker) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fix login \u2014 ", "Fix login"},
      {"Write notes (", "Write notes"},
      {"Ship it \u2013-,;( \t\u00a0", "Ship it"},
      {"Call Bob (today)", "Call Bob (today)"},  // a closing parenthesis stays
      {"Done.", "Done."},                        // so does a full stop
      {"  Leading blanks stay -", "  Leading blanks stay"},
      {" - , ", ""},
      {"R\u00e9sum\u00e9 \u2014", "R\u00e9sum\u00e9"},
  };
  for (const auto& [task, want] : cases) EXPECT_EQ(trim_task_before_owner(task), want) << task;
}

// Unlike the task text, a name is trimmed at both ends and loses asterisks and a closing full
// stop. Hyphens stay, as do the full stops inside "J. R. R. Tolkien".
TEST(OutcomeTextRules, OwnerName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" **Alice**, ", "Alice"},  {"*Bob*.", "Bob"},          {"Mary-Jane", "Mary-Jane"},
      {"O'Brien.", "O'Brien"},    {"-Ann-", "-Ann-"},         {"J. R. R. Tolkien,", "J. R. R. Tolkien"},
      {"** Zoe **", "Zoe"},       {"\u2003Kim\u2003", "Kim"}, {"*.,", ""},
  };
  for (const auto& [owner, want] : cases) EXPECT_EQ(trim_owner_name(owner), want) << owner;
}

// A component is one or more ASCII digits with no upper limit, so 75 passes.
TEST(OutcomeTextRules, TimeStampComponents) {
  EXPECT_EQ(timestamp_component("007"), 7.0);
  EXPECT_EQ(timestamp_component("75"), 75.0);
  EXPECT_EQ(timestamp_component("0"), 0.0);
  // Signs, blanks, fractions and the empty text are refused, and so is U+0661, a digit in Unicode
  // but not in ASCII.
  for (const char* refused : {"", "1a", "-1", "+1", "1.5", " 1", "\u0661"}) EXPECT_EQ(timestamp_component(refused), std::nullopt) << refused;
}

}  // namespace outcome_text_rules_test
}  // namespace
