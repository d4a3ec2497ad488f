/*
 * Checks the wording and the action type that compose_copy derives from plain counts and
 * destinations, with no database or plugin involved.
 */
#include "notifications/outcome_ready.h"

#include <gtest/gtest.h>

namespace app_lib::notifications::outcome_ready {
namespace {

TEST(OutcomeCopy, BodyTable) {
  struct Case {
    std::uint64_t decisions, todos, unsure;
    std::optional<std::string> sent_to;
    const char* body;
  };
  // Counts of zero are left out, one takes the singular, and numbers are spelled out up to twelve,
  // with 13 in digits. The first part gets the capital. "Open it to read it." appears when there
  // are neither counts nor a delivery to report.
  const std::vector<Case> cases = {
      {2, 1, 0, std::nullopt, "Two decisions, one to-do."},
      {0, 0, 1, "Team notes", "One name I was unsure about. Sent to Team notes."},
      {0, 0, 0, "Team notes", "Sent to Team notes."},
      {0, 0, 0, std::nullopt, "Open it to read it."},
      {13, 0, 0, std::nullopt, "13 decisions."},
      {1, 1, 1, std::nullopt, "One decision, one to-do, one name I was unsure about."},
      {12, 0, 2, std::nullopt, "Twelve decisions, two names I was unsure about."},
      {0, 3, 0, std::nullopt, "Three to-dos."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_copy("Weekly sync", c.decisions, c.todos, c.unsure, c.sent_to, std::nullopt).body, c.body)
        << c.decisions << "," << c.todos << "," << c.unsure;
  }
  EXPECT_EQ(compose_copy("Weekly sync", 0, 0, 0, std::nullopt, std::nullopt).title, "Weekly sync is written up");
}

TEST(OutcomeCopy, ActionTypeOffersTheSuggestionOnlyWhenNothingWasSent) {
  const SuggestedDestination team{"webhook-1", "Team notes"};
  EXPECT_EQ(compose_copy("M", 0, 0, 0, std::nullopt, team).action_type_id, "outcome-ready-send:webhook-1");
  // A suggestion is passed in, but the outcome has already been sent, and that takes precedence.
  EXPECT_EQ(compose_copy("M", 0, 0, 0, "https://example.test/hook", team).action_type_id, "outcome-ready-open");
  EXPECT_EQ(compose_copy("M", 0, 0, 0, std::nullopt, std::nullopt).action_type_id, "outcome-ready-open");
}

}  // namespace
}  // namespace app_lib::notifications::outcome_ready
