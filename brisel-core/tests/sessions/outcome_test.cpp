// A stored outcome read back as summary, decisions and actions, and the owner and time-stamp
// splits of one item.

#include "sessions/outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/row_fixture.h"

namespace {
namespace outcome_test {

using namespace brisel_core::sessions::outcome;
using Strings = std::vector<std::string>;

// The label appears only in the failure message. The expected content is compared as a whole, so
// an empty summary or list in a case also checks that no stray line ended up there.
struct ParseCase {
  const char* label;
  std::string markdown;
  OutcomeContent expected;
};

// Sections are found by English words in the headings. If no heading matches, they go by position:
// Resumé, Beslutninger and Handlinger become summary, decisions and actions, and the fourth
// heading, Andet, is dropped with its line Kaffe. A single English match turns this off, so in the
// third case the lines under Resumé and Handlinger belong to no section and are lost.
TEST(OutcomeMarkdown, SectionsByTheirWordsOrByPosition) {
  // Each row gives the label, the markdown and then the summary, decisions and actions. In the row
  // with long numbers, "12. twelve" loses its number as a list marker, while "1234. x" is kept
  // whole because four digits do not count as one. The rule, the table separator and the empty
  // bullet leave no entry at all.
  const std::vector<ParseCase> cases = {
      {"English headings",
       "## Summary\nWe met and agreed.\n\n## Decisions\n- We ship on Friday\n\n## Action items\n1. [ ] **Alice** to write notes\n",
       {"We met and agreed.", {"We ship on Friday"}, {"Alice to write notes"}}},
      {"headings in another language go by position, the document title does not count",
       "# M\u00f8de\nIndledning\n## Resum\u00e9\nVi m\u00f8dtes.\n## Beslutninger\n- Vi sender fredag\n## Handlinger\n- Anna skriver "
       "referat\n## Andet\n- Kaffe\n",
       {"Vi m\u00f8dtes.", {"Vi sender fredag"}, {"Anna skriver referat"}}},
      {"one English heading switches the positions off",
       "## Resum\u00e9\nVi m\u00f8dtes.\n## Decisions\n- Ship\n## Handlinger\n- Anna skriver\n",
       {"", {"Ship"}, {}}},
      {"an unknown heading inside a known section drops its lines",
       "## Summary\nFirst part.\n### Key points\nlost line\n## Next steps\n- Call Bob\n",
       {"First part.", {}, {"Call Bob"}}},
      {"a top-level summary heading opens the summary", "# Meeting summary\nText.\n", {"Text.", {}, {}}},
      {"whole-line bold headings; a bold label with text after it is a line",
       "**Summary**\nShort.\n**Owner:** Bob\n**Decisions:**\n- Keep it\n**Next steps**:\n* Plan\n",
       {"Short.\nOwner: Bob", {"Keep it"}, {"Plan"}}},
      {"the preamble stands in for a missing summary", "Everything went well.\n## Decisions\n- Go\n", {"Everything went well.", {"Go"}, {}}},
      {"and for a summary of blank lines", "Preamble **text**.\n## Summary\n   \n\n## Actions\n- Do\n", {"Preamble text.", {}, {"Do"}}},
      {"rules, table separators, empty bullets and long numbers",
       "## Decisions\n---\n|---|---|\n- \n1234. x\n12. twelve\n\u2022 dot\n+ [x] done\n",
       {"", {"1234. x", "twelve", "dot", "done"}, {}}},
      {"no headings: every line is the summary, blank inner lines stay", "  First line  \n\nSecond __line__\r\n", {"First line\n\nSecond line", {}, {}}},
      {"carriage returns before line feeds", "## Summary\r\nA\r\n## Decisions\r\n- B\r\n", {"A", {"B"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome_markdown(c.markdown), c.expected) << c.label;
}

// A line is a heading if it starts with hashes and a space, or if it is bold as a whole apart from
// a colon after it. For other lines nullopt comes back, and the parser can then treat them as
// content, which is how "**Owner:** Bob" stays in a summary.
TEST(OutcomeMarkdown, HeadingTitles) {
  // The order of the steps shows in "# __Summary__ ::". Removing the markers leaves "Summary ::",
  // and cutting the colons leaves "Summary " with its blank, because there is no second trim.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"## Decisions", "Decisions"},
      {"  ### **Next steps**:  ", "Next steps"},
      {"# __Summary__ ::", "Summary "},  // markers go, then trailing colons; the space before them stays
      {"#", std::nullopt},
      {"##Decisions", std::nullopt},
      {"# ", std::nullopt},  // trimmed to "#" first
      {"#\tTitle", std::nullopt},
      {"**Decisions:**", "Decisions"},
      {"**Next steps**:", "Next steps"},
      {"**Owner:** Bob", std::nullopt},
      {"****", std::nullopt},
      {"**a **b**", std::nullopt},
      {"**x**", "x"},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, title] : cases) EXPECT_EQ(heading_title(line), title) << line;

  // A title can hold the words of two sections. This one names both summary and decisions and must
  // come out as Decisions, so the order in which the words are tried is part of the rule.
  EXPECT_EQ(english_section("summary of decisions"), Section::Decisions);
  EXPECT_EQ(english_section("actions and next steps"), Section::Actions);
  EXPECT_EQ(english_section("to-do"), Section::Actions);
  EXPECT_EQ(english_section("project overview"), Section::Summary);
  EXPECT_EQ(english_section("Summary"), std::nullopt);  // the caller lower-cases
  EXPECT_EQ(english_section("andet"), std::nullopt);
}

// An item is split into its text and its owner, and a due date written with a colon moves back
// into the text. "Fix login — Owner: Alice, due: 2024-05-01." becomes "Fix login" plus ", due
// 2024-05-01", with Alice as owner and the full stop gone.
TEST(OutcomeMarkdown, OwnerClauses) {
  // Placeholders such as TBD and n/a give no owner, yet their clause is still cut from the text.
  // An item that is nothing but "Owner: Alice" stays whole, since cutting it would leave no text.
  // With a due date after the owner there is something left, so "Owner: Bob, due: Monday" is split
  // and its text starts with the comma.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"Fix login \u2014 Owner: Alice, due: 2024-05-01.", "Fix login, due 2024-05-01", "Alice"},
      {"Write notes (owner: TBD)", "Write notes", std::nullopt},
      {"Owner: Alice", "Owner: Alice", std::nullopt},
      {"Owner: Bob, due: Monday", ", due Monday", "Bob"},
      {"Book room - OWNER: **Kim**. Reference: ticket 4", "Book room", "Kim"},
      {"Send deck; owner: Ann, due Friday", "Send deck", "Ann"},  // a due date without its colon is dropped
      {"Plan; owner: n/a; due: tbd", "Plan", std::nullopt},
      {"Ship \u2014 owner: Mary-Jane, due: 5 May @ 10", "Ship, due 5 May", "Mary-Jane"},
      {"No owner here", "No owner here", std::nullopt},
      // A character whose lower case is shorter (the Ohm sign) before the marker cuts nothing wrong.
      {"\u2126 check \u2014 Owner: Bo", "\u2126 check", "Bo"},
  };
  // The extra parentheses around OwnerSplit are needed because the preprocessor would otherwise
  // split the macro's arguments at the comma between the braces.
  for (const auto& [item, text, owner] : cases) EXPECT_EQ(split_owner(item), (OwnerSplit{text, owner})) << item;
}

// A stamp counts at the start of an item or in parentheses at its end, and is returned in seconds:
// 1:02:03 is 3600 + 120 + 3 = 3723. If none can be read, the item keeps its text, trimmed of outer
// blanks.
TEST(OutcomeMarkdown, TimeStamps) {
  // Groups are not capped at 59, so 0:75 is 75 seconds. Four groups, or a number without a colon,
  // are no stamp. In "Wrap up [1:00] (2:00)" the stamp at the end gives 120 and the one in the
  // middle stays in the text.
  const std::vector<std::tuple<std::string, std::optional<double>, std::string>> cases = {
      {"[00:12] \u2013 Opening", 12, "Opening"},
      {"1:02:03 Budget", 3723, "Budget"},
      {"Budget (12:30)", 750, "Budget"},
      {"Budget (late)", std::nullopt, "Budget (late)"},
      {"[a:b] x", std::nullopt, "[a:b] x"},
      {"12:30: - Budget", 750, "Budget"},
      {"0:75 over", 75, "over"},
      {"(1:05)", 65, ""},
      {"1:2:3:4 four groups", std::nullopt, "1:2:3:4 four groups"},
      {"5 minutes", std::nullopt, "5 minutes"},
      {"Wrap up [1:00] (2:00)", 120, "Wrap up [1:00]"},
      {"12:30 \u2014 dash", 750, "\u2014 dash"},  // em dashes are not skipped
      {"   ", std::nullopt, ""},
  };
  for (const auto& [item, seconds, text] : cases) EXPECT_EQ(split_timestamp(item), (TimestampSplit{seconds, text})) << item;
  // The bare stamp parser takes leading zeros, so this is 7 * 60 + 1 = 421. It needs at least two
  // groups and refuses an empty one, as the next two lines check.
  EXPECT_EQ(parse_timestamp("007:01"), 421);
  EXPECT_EQ(parse_timestamp("1:"), std::nullopt);
  EXPECT_EQ(parse_timestamp("12"), std::nullopt);
}

// Gives each test a database with one meeting and no job record, so a test can look at the empty
// state before it calls store.
class LoadOutcome : public brisel_core::database::row_test::RowFixture {
 protected:
  // This override replaces the base set-up, so it has to call it by hand, and before the meeting
  // is added.
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("meeting-1");
  }
  // Writes the job record with the given result text, or with none for nullopt. Replacing lets one
  // test try several results for the same meeting. The status is 'failed' throughout, so the
  // outcome read back below also shows that the status does not hide a stored result.
  void store(const std::optional<std::string>& result) {
    run("INSERT OR REPLACE INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES ('meeting-1', 'failed', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?)",
        {result});
  }
};

// The return value has two layers. A job record that is absent or unusable is a success holding
// nullopt, and only a read that fails is an error, so callers must test both.
TEST_F(LoadOutcome, OnlyAReadableNonBlankMarkdownIsAnOutcome) {
  using brisel_core::database::row_test::ok;
  EXPECT_EQ(load_outcome(pool(), "meeting-1").value(), std::nullopt);  // no job record

  // These cover no result, text that is not JSON, JSON that is not an object, a markdown member
  // that is not a string, a missing markdown member and one made of blanks only.
  const std::vector<std::optional<std::string>> none = {std::nullopt, "not json", "[\"markdown\"]", R"({"markdown": 3})",
                                                        R"({"summary": "x"})", R"({"markdown": " \n\t "})"};
  for (const auto& result : none) {
    store(result);
    EXPECT_EQ(load_outcome(pool(), "meeting-1").value(), std::nullopt) << result.value_or("NULL");
  }
  // The \n stands in a raw string, so it reaches the JSON reader as an escape and becomes a line
  // break there. With no headings, both lines form the summary.
  store(R"({"markdown": "Just a paragraph.\nAnd another."})");
  EXPECT_EQ(load_outcome(pool(), "meeting-1").value(), (OutcomeContent{"Just a paragraph.\nAnd another.", {}, {}}));

  // Closing the pool makes the next read fail. This has to stay the last step, as nothing after it
  // can use the database.
  pool().close();
  const auto failed = load_outcome(pool(), "meeting-1");
  // An assertion that ends the test is needed here, because error() may only be read when there is
  // no value.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to load outcome: ")) << failed.error();
}

}  // namespace outcome_test
}  // namespace
