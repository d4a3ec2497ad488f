// The text forms: the Markdown document, the e-mail recap and its mailto link, and the time stamp.

#include "sharing/export_markdown.h"
#include "sharing/export_parts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace ex = brisel_core::sharing::export_;
using ex::Include;

using brisel_core::sharing::export_::test::kBoth;
// Differs from kBoth in the two flags alone, so any difference in the output comes from them.
constexpr Include kNeither{.outcome = false, .transcript = false, .speakers = true, .recording = false};

// Returned by value, so each test can add or clear fields on a copy of its own. Summary, actions,
// notes and consent stay unset, and the worked example shows that such sections get no heading.
ex::Doc weekly_sync() {
  ex::Doc doc;
  doc.title = "Weekly sync";
  doc.meta = "Tue 3 June 2025 · 10:00 · 34 min";
  doc.decisions = {{75.0, "Ship on Friday"}};
  doc.lines = {{5.0, "Hello all", "Ana", false}};
  return doc;
}

// The two blank lines before the rule have separate sources: each transcript line ends with one,
// and the closing part begins with another.
TEST(ExportMarkdown, TheWorkedExampleByteForByte) {
  EXPECT_EQ(ex::markdown(weekly_sync(), kBoth),
            "# Weekly sync\n"
            "\n"
            "_Tue 3 June 2025 · 10:00 · 34 min_\n"
            "\n"
            "## Decisions\n"
            "\n"
            "1. [01:15] Ship on Friday\n"
            "\n"
            "## Transcript\n"
            "\n"
            "**[00:05] Ana:** Hello all\n"
            "\n"
            "\n"
            "---\n"
            "\n"
            "Written on this device by Brisel.\n");
}

TEST(ExportMarkdown, EverySectionAndBothFlagsOff) {
  ex::Doc doc = weekly_sync();
  doc.summary = "  ";  // spaces are a summary all the same
  // A negative time counts as no time, and the numbering follows the position in the list, so
  // these become "1. First" and "2. Second".
  doc.decisions = {{std::nullopt, "First"}, {-3.0, "Second"}};
  doc.actions = {{3600.0, "Book the room"}};
  doc.notes = {{std::nullopt, "Mine"}};
  // The bold marks are written even with nothing to put in them, hence "****" for the first line.
  // The colon comes only with a speaker, so 61 seconds alone gives "**[01:01]**".
  doc.lines = {{std::nullopt, "No time, no one", std::nullopt, false}, {61.0, "Timed", std::nullopt, true}};
  doc.consent = "Announced yesterday · EU · “We record”";
  EXPECT_EQ(ex::markdown(doc, kBoth),
            "# Weekly sync\n\n_Tue 3 June 2025 · 10:00 · 34 min_\n"
            "\n## Summary\n\n  \n"
            "\n## Decisions\n\n1. First\n2. Second\n"
            "\n## Actions\n\n- [ ] [1:00:00] Book the room\n"
            "\n## Your notes\n\n- Mine\n"
            "\n## Transcript\n\n**** No time, no one\n\n**[01:01]** Timed _(edited)_\n\n"
            "\n## Consent\n\nAnnounced yesterday · EU · “We record”\n"
            "\n---\n\nWritten on this device by Brisel.\n");
  // Off: no outcome sections and no transcript, but consent and the closing line stay.
  EXPECT_EQ(ex::markdown(doc, kNeither),
            "# Weekly sync\n\n_Tue 3 June 2025 · 10:00 · 34 min_\n"
            "\n## Consent\n\nAnnounced yesterday · EU · “We record”\n"
            "\n---\n\nWritten on this device by Brisel.\n");
  // With the flag on but no lines, the heading must go as well.
  doc.lines.clear();
  EXPECT_EQ(ex::markdown(doc, {.outcome = false, .transcript = true}).find("Transcript"), std::string::npos);
}

// Fractions are cut, not rounded: 3599.9 stays at 59:59. From 3600 on an unpadded hour is added,
// so 45296 = 12 * 3600 + 34 * 60 + 56 gives 12:34:56. The trailing space belongs to the stamp, so
// a missing time leaves no gap. The largest unsigned 64-bit number, 18446744073709551615, is
// 5124095576030431 hours and 15 seconds.
TEST(ExportMarkdown, Stamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {5.9, "[00:05] "},      {754.0, "[12:34] "},    {3599.9, "[59:59] "},  {3600.0, "[1:00:00] "},
      {45296.0, "[12:34:56] "}, {0.0, "[00:00] "},    {-0.5, ""},            {nan, ""},
      {std::nullopt, ""},     {1e300, "[5124095576030431:00:15] "},  // saturates at the 64-bit limit
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(ex::stamp(seconds), expected) << (seconds ? *seconds : -1);
}

TEST(ExportMarkdown, TheRecapAndItsLink) {
  ex::Doc doc = weekly_sync();
  EXPECT_EQ(ex::email_recap(doc), "Weekly sync\nTue 3 June 2025 · 10:00 · 34 min\n\nDECISIONS\n- Ship on Friday\n");
  doc.summary = "We met.";
  doc.actions = {{12.0, "Book the room"}};
  doc.notes = {{std::nullopt, "Mine"}};
  // Actions first, the summary after the decisions; no times, no transcript.
  EXPECT_EQ(ex::email_recap(doc),
            "Weekly sync\nTue 3 June 2025 · 10:00 · 34 min\n"
            "\nACTIONS\n- Book the room\n\nDECISIONS\n- Ship on Friday\n\nSUMMARY\nWe met.\n\nNOTES\n- Mine\n");

  // A space becomes %20 rather than a plus sign, which a mailto link would show as it stands.
  // Encoding goes byte by byte, so ø, two bytes in UTF-8, gives %C3%B8.
  EXPECT_EQ(ex::url_encode("a&b?c#d~e ø\n-._"), "a%26b%3Fc%23d~e%20%C3%B8%0A-._");
  ex::Doc bare;
  // The ampersand and the hash must be escaped, or the title would end the subject early. The body
  // is the recap, so it repeats the title.
  bare.title = "Q&A? #1 ~ø";
  bare.meta = "Mon";
  EXPECT_EQ(ex::mailto(bare), "mailto:?subject=Q%26A%3F%20%231%20~%C3%B8&body=Q%26A%3F%20%231%20~%C3%B8%0AMon%0A");
}

}  // namespace
