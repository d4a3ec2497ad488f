// The extras journal: its acceptance rules, the merge, the exact file and reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "recording/journal.h"
#include "support/scratch_dir.h"

namespace brisel_core::recording::journal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ExtrasJournal, AcceptanceRules) {
  ExtrasJournal journal;
  EXPECT_TRUE(journal.add_note("  Budget  ", 12.0));
  // Duplicates are judged on the trimmed text, so this matches the padded note above; 12.0005 is
  // less than a millisecond from 12.0. At 12.001 the same text counts as a new note.
  EXPECT_FALSE(journal.add_note("Budget", 12.0005));  // same note, same moment
  EXPECT_TRUE(journal.add_note("Budget", 12.001));
  EXPECT_TRUE(journal.add_note("Other", 12.0));
  // Text that is only whitespace trims to nothing and is refused, even at a valid time.
  EXPECT_FALSE(journal.add_note(" \t\n", 1.0));
  EXPECT_FALSE(journal.add_note("x", kNaN));
  EXPECT_FALSE(journal.add_note("x", kInf));

  EXPECT_TRUE(journal.add_marker(5.0));
  EXPECT_FALSE(journal.add_marker(5.0009));
  EXPECT_TRUE(journal.add_marker(5.001));
  EXPECT_TRUE(journal.add_marker(0.0));
  // A negative time is accepted as long as it is finite; only NaN and the infinities are refused.
  EXPECT_TRUE(journal.add_marker(-3.0));
  EXPECT_FALSE(journal.add_marker(-kInf));

  // The journal keeps the order of adding, so 0.0 and -3.0 stay last. Sorting by time happens only
  // in the merge.
  EXPECT_EQ(journal.markers(), (std::vector<double>{5.0, 5.001, 0.0, -3.0}));
  ASSERT_EQ(journal.notes().size(), 3u);
  EXPECT_EQ(journal.notes()[0], (TypedNote{12.0, "Budget"}));
}

TEST(ExtrasJournal, MergeKeepsThePageFirstDropsDuplicatesAndSortsByTime) {
  ExtrasJournal journal;
  journal.add_marker(30.0);
  journal.add_marker(10.0005);  // the page already has 10.0
  journal.add_note("Decide", 20.0);
  journal.add_note("Same time", 5.0);
  journal.add_note("Page note", 7.0004);  // already on the page

  JournalExtras page;
  // The page's own entries are held to the rules too: the NaN marker and the blank note below must
  // disappear, and " Page note " must come out trimmed.
  page.markers = {10.0, 2.0, kNaN};
  page.notes = {{7.0, " Page note "}, {5.0, "Same time first"}, {1.0, "   "}};

  const auto merged = journal.merge_into(page);
  // The page's 10.0 stands for the pair 10.0 and 10.0005, because page entries are taken first and
  // the journal's near-duplicate is then skipped.
  EXPECT_EQ(merged.markers, (std::vector<double>{2.0, 10.0, 30.0}));
  // At the equal time 5.0 the page's note stays ahead of the journal's, so the sort must not
  // reorder ties. "Page note" keeps the page's 7.0, not the journal's 7.0004.
  const std::vector<TypedNote> expected = {{5.0, "Same time first"}, {5.0, "Same time"}, {7.0, "Page note"}, {20.0, "Decide"}};
  EXPECT_EQ(merged.notes, expected);

  // Merging again into the result changes nothing: the journal's entries are all there already.
  const auto again = journal.merge_into(merged);
  EXPECT_EQ(again.markers, merged.markers);
  EXPECT_EQ(again.notes, merged.notes);
}

TEST(ExtrasJournal, FileIsCompactWithTimesAlwaysCarryingADecimal) {
  test_support::ScratchDir dir;
  ExtrasJournal journal;
  journal.add_marker(10.0);
  journal.add_marker(3.5);
  journal.add_note("Say \"hi\"\n", 1.0);
  journal.add_note("Ünïcode ✓", 0.25);
  ASSERT_TRUE(journal.write_to(dir.path()));
  std::ifstream in(dir.path() / "extras-journal.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"markers":[10.0,3.5],"notes":[{"t":1.0,"text":"Say \"hi\""},{"t":0.25,"text":"Ünïcode ✓"}]})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "extras-journal.json.tmp"));

  EXPECT_EQ(ExtrasJournal().to_json(), R"({"markers":[],"notes":[]})");
  // Writing does not create the folder; a missing one makes the write return false.
  EXPECT_FALSE(journal.write_to(dir.path() / "missing"));
}

// Gaps and the consent record join the file only when there are any; what it holds reads back,
// and so does a file of notes and markers alone as earlier versions wrote it.
TEST(ExtrasJournal, GapsAndConsentAreKeptAndTheFileReadsBack) {
  ExtrasJournal journal;
  journal.add_note("Budget", 3.0);
  journal.add_marker(4.0);
  EXPECT_TRUE(journal.add_gap(10.0, 5.5, "The microphone was unplugged"));
  // A gap is recognised by its time and reason. The different duration, 1.0 against 5.5, does not
  // make this a new one, and the first stays as it was.
  EXPECT_FALSE(journal.add_gap(10.0004, 1.0, "The microphone was unplugged"));
  EXPECT_FALSE(journal.add_gap(1.0, -1.0, "negative"));
  EXPECT_FALSE(journal.add_gap(kNaN, 1.0, "no time"));
  const std::string consent = R"({"announcedAt":"2026-01-01T10:00:00Z","region":"DK","language":"da","wording":"Jeg optager.","strict":false,"participants":[]})";
  EXPECT_TRUE(journal.set_consent(consent));
  EXPECT_FALSE(journal.set_consent(consent));
  const auto text = journal.to_json();
  // The consent text goes in as a JSON object, character for character, not as a quoted string.
  // The concatenation therefore closes the outer object after it.
  EXPECT_EQ(text, R"({"markers":[4.0],"notes":[{"t":3.0,"text":"Budget"}],"gaps":[{"t":10.0,"duration":5.5,"reason":"The microphone was unplugged"}],"consent":)" +
                      consent + "}");

  struct Case {
    std::string label;
    std::string text;
    std::vector<double> markers;
    std::size_t notes, gaps;
    bool consent;
  };
  // In the last row "x" is no number and 1.0004 repeats 1.0, so one marker is left. One note lacks
  // its text, the other is blank, and the gap has only a time, so both those lists end up empty.
  for (const auto& c : std::vector<Case>{
           {"what it writes", text, {4.0}, 1, 1, true},
           {"notes and markers alone, as written before", R"({"markers":[9.5],"notes":[{"t":4.0,"text":"Intro"}]})", {9.5}, 1, 0, false},
           {"entries that break the rules are left out", R"({"markers":[1.0,"x",1.0004],"notes":[{"t":2.0},{"t":3.0,"text":"  "}],"gaps":[{"t":1}]})",
            {1.0}, 0, 0, false},
       }) {
    SCOPED_TRACE(c.label);
    auto read = ExtrasJournal::parse(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->markers(), c.markers);
    EXPECT_EQ(read->notes().size(), c.notes);
    EXPECT_EQ(read->gaps().size(), c.gaps);
    EXPECT_EQ(read->consent().has_value(), c.consent);
  }
  // A bad entry is skipped, but text that is not a JSON object, or is cut off, fails as a whole.
  EXPECT_FALSE(ExtrasJournal::parse("[1,2]"));
  EXPECT_FALSE(ExtrasJournal::parse("{\"markers\":["));

  test_support::ScratchDir dir;
  auto none = ExtrasJournal::read_from(dir.path());
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a journal. A folder without the file is a success holding nothing, which is why the
  // later read checks both before using the value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(journal.write_to(dir.path()));
  auto back = ExtrasJournal::read_from(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->to_json(), text);
}

// The page's consent record wins; the journal's is taken when the page has none. Gaps are joined
// as notes are.
TEST(ExtrasJournal, MergeTakesTheJournalsConsentAndGapsWhereThePageHasNone) {
  ExtrasJournal journal;
  journal.set_consent(R"({"region":"DK"})");
  journal.add_gap(30.0, 2.0, "away");
  journal.add_gap(5.0, 1.0, "paused");
  JournalExtras page;
  // Same time and reason as the journal's "paused" gap but a length of 3.0 instead of 1.0: the
  // page's length must survive the merge.
  page.gaps = {{5.0, 3.0, "paused"}};
  auto merged = journal.merge_into(page);
  EXPECT_EQ(merged.consent, R"({"region":"DK"})");
  EXPECT_EQ(merged.gaps, (std::vector<JournalGap>{{5.0, 3.0, "paused"}, {30.0, 2.0, "away"}}));
  page.consent = R"({"region":"DE"})";
  EXPECT_EQ(journal.merge_into(page).consent, R"({"region":"DE"})");
}

}  // namespace
}  // namespace brisel_core::recording::journal
