// Erasure receipts read back: order, held meetings' titles, damaged rows repaired, the JSON form.
#include "settings/privacy/erasure_receipts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/row_fixture.h"

namespace {
namespace erasure_receipts_test {

using namespace brisel_core;
using namespace brisel_core::settings::privacy::erasure;
using database::row_test::ok;

// Writes receipt rows into the table with plain SQL and reads them back through list_receipts and
// get_receipt, so a test can store values of the wrong type or shape. Reading either repairs such
// a value or fails as a whole, and the tests fix which of the two happens. The last test needs no
// database and checks the mode texts alone.
class Receipts : public database::row_test::RowFixture {
 protected:
  // The extra columns and values are spliced into the statement as they stand, so each begins with
  // a comma and the values must already be SQL literals, quotes included. Columns not named take
  // the table's defaults.
  void receipt(std::string_view id, std::string_view applied_at, std::string_view extra_columns = "", std::string_view extra_values = "") {
    exec("INSERT INTO erasure_receipts (id, applied_at, mode" + std::string(extra_columns) + ") VALUES ('" + std::string(id) + "', '" +
         std::string(applied_at) + "', 'replace'" + std::string(extra_values) + ")");
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : ok(list_receipts(pool()))) out.push_back(r.id);
    return out;
  }
};

// Erasure-a and erasure-c share a time, so the later insert, c, comes before a.
TEST_F(Receipts, NewestFirstAndAmongEqualTimesTheLastInserted) {
  EXPECT_TRUE(ok(list_receipts(pool())).empty());
  receipt("erasure-a", "2026-05-01T10:00:00+00:00");
  receipt("erasure-b", "2026-05-03T10:00:00+00:00");
  receipt("erasure-c", "2026-05-01T10:00:00+00:00");
  receipt("erasure-d", "2026-05-02T10:00:00+00:00");
  EXPECT_EQ(ids(), (std::vector<std::string>{"erasure-b", "erasure-d", "erasure-c", "erasure-a"}));
  EXPECT_EQ(ok(get_receipt(pool(), "erasure-c"))->id, "erasure-c");
  // An unknown id is a successful read holding nothing, not an error; ids are matched with their
  // letter case.
  EXPECT_EQ(ok(get_receipt(pool(), "erasure-x")), std::nullopt);
  EXPECT_EQ(ok(get_receipt(pool(), "ERASURE-C")), std::nullopt);
}

TEST_F(Receipts, HeldMeetingsShowTheirCurrentTitleOrThatTheyAreGone) {
  add_meeting("m-kept");
  exec("UPDATE meetings SET title = 'Renamed since' WHERE id = 'm-kept'");
  // Held meetings are stored as a JSON array of ids, without titles. No meeting m-gone exists, so
  // its title has to come from the fallback text.
  receipt("erasure-a", "2026-05-01T10:00:00+00:00", ", skipped_held, complete, sessions_acted, mentions_replaced",
          R"(, '["m-gone","m-kept"]', 1, 3, 7)");
  const auto listed = ok(list_receipts(pool()));
  ASSERT_EQ(listed.size(), 1u);
  // Members in their fixed order, "skippedHeld" between "otherRecordsScrubbed" and "complete".
  EXPECT_EQ(receipts_json(listed),
            R"([{"id":"erasure-a","appliedAt":"2026-05-01T10:00:00+00:00","mode":"replace","sessionsActed":3,"linesRemoved":0,)"
            R"("mentionsReplaced":7,"outcomesQueued":0,"outcomesBlanked":0,"voicePrintsDeleted":0,"otherRecordsScrubbed":0,)"
            R"("skippedHeld":[{"meetingId":"m-gone","title":"Session removed"},{"meetingId":"m-kept","title":"Renamed since"}],"complete":true,"foldersLeft":0,"tagsKept":0,"rulesEnded":0,"pagesLeft":0}])");
}

TEST_F(Receipts, DamagedValuesThatCanBeReadAreRepaired) {
  struct Case {
    std::string_view columns;
    std::string_view values;
    std::size_t held;
    std::uint64_t lines_removed;
    bool complete;
  };
  // A held list counts only as a whole: one member that is no string makes ["m1", 2] read as
  // empty, not as one id. A negative count becomes 0, while a nonzero flag, even -1, is true.
  const Case cases[] = {
      {", skipped_held", R"(, '["m1","m2"]')", 2, 0, false},
      {", skipped_held", ", 'not json'", 0, 0, false},
      {", skipped_held", R"(, '["m1", 2]')", 0, 0, false},
      {", skipped_held", R"(, '{"m1":1}')", 0, 0, false},
      {", lines_removed", ", -4", 0, 0, false},
      {", complete", ", 5", 0, 0, true},
      {", complete", ", -1", 0, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows pile up during the loop, so each case needs an id of its own.
    const std::string id = "erasure-" + std::to_string(n++);
    receipt(id, "2026-05-01T10:00:00+00:00", c.columns, c.values);
    const auto r = *ok(get_receipt(pool(), id));
    EXPECT_EQ(r.skipped_held.size(), c.held) << c.values;
    EXPECT_EQ(r.lines_removed, c.lines_removed) << c.values;
    EXPECT_EQ(r.complete, c.complete) << c.values;
  }
  // A mode that is none of the three texts, in any letter case or spelling, reads as "replace".
  for (auto mode : {"removeLines", "deleteSessions", "RemoveLines", "remove_lines", "delete"}) {
    // Emptying the table first makes at(0) the row inserted next.
    exec("DELETE FROM erasure_receipts");
    exec("INSERT INTO erasure_receipts (id, applied_at, mode) VALUES ('erasure-m', 't', '" + std::string(mode) + "')");
    const auto parsed = ErasureMode::parse(mode);
    EXPECT_EQ(ok(list_receipts(pool())).at(0).mode, parsed.value_or(ErasureMode::Replace)) << mode;
  }
}

// The text 'many' stays text in the column and has no number to fall back on. Asking for the
// intact erasure-a fails too, so one such row blocks every lookup here.
TEST_F(Receipts, AColumnThatCannotBeReadFailsTheWholeList) {
  receipt("erasure-a", "2026-05-01T10:00:00+00:00");
  receipt("erasure-b", "2026-05-02T10:00:00+00:00", ", voice_prints_deleted", ", 'many'");
  EXPECT_FALSE(list_receipts(pool()));
  EXPECT_FALSE(get_receipt(pool(), "erasure-a"));
}

TEST(ErasureModes, OnlyTheThreeTextsExactly) {
  for (auto [text, mode] : {std::pair{"replace", ErasureMode::Replace}, std::pair{"removeLines", ErasureMode::RemoveLines},
                            std::pair{"deleteSessions", ErasureMode::DeleteSessions}}) {
    EXPECT_EQ(ErasureMode::parse(text), ErasureMode(mode));
    EXPECT_EQ(ErasureMode(mode).text(), text);
    EXPECT_EQ(nlohmann::json(text).get<ErasureMode>(), ErasureMode(mode));
  }
  // Parsing neither trims blanks nor folds letter case.
  for (auto text : {"RemoveLines", "removelines", "remove_lines", " replace", ""}) EXPECT_EQ(ErasureMode::parse(text), std::nullopt) << text;
  try {
    (void)nlohmann::json("remove_lines").get<ErasureMode>();
    FAIL() << "an unknown mode was read";
  } catch (const nlohmann::json::exception& e) {
    // The library puts its own prefix before the message, so the test searches for the text
    // instead of comparing the whole.
    EXPECT_NE(std::string(e.what()).find("unknown variant `remove_lines`, expected one of `replace`, `removeLines`, `deleteSessions`"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace erasure_receipts_test
}  // namespace
