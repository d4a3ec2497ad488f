// The notes-and-markers journal: its acceptance rules, the merge and the exact file.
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
  EXPECT_FALSE(journal.add_note("Budget", 12.0005));  // same note, same moment
  EXPECT_TRUE(journal.add_note("Budget", 12.001));
  EXPECT_TRUE(journal.add_note("Other", 12.0));
  EXPECT_FALSE(journal.add_note(" \t\n", 1.0));
  EXPECT_FALSE(journal.add_note("x", kNaN));
  EXPECT_FALSE(journal.add_note("x", kInf));

  EXPECT_TRUE(journal.add_marker(5.0));
  EXPECT_FALSE(journal.add_marker(5.0009));
  EXPECT_TRUE(journal.add_marker(5.001));
  EXPECT_TRUE(journal.add_marker(0.0));
  EXPECT_TRUE(journal.add_marker(-3.0));
  EXPECT_FALSE(journal.add_marker(-kInf));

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

  MarkersAndNotes page;
  page.markers = {10.0, 2.0, kNaN};
  page.notes = {{7.0, " Page note "}, {5.0, "Same time first"}, {1.0, "   "}};

  const auto merged = journal.merge_into(page);
  EXPECT_EQ(merged.markers, (std::vector<double>{2.0, 10.0, 30.0}));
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
  EXPECT_FALSE(journal.write_to(dir.path() / "missing"));
}

}  // namespace
}  // namespace brisel_core::recording::journal
