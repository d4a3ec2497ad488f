// The sidebar's search through its commands on a library large enough that a count takes a while:
// each new ask stops the scan of the one before, and the first lines come with the counts asked
// after them.
#include "api/session_commands_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

#include <future>

namespace app_lib::api::test {
namespace {

class LargeLibrarySearch : public SessionApp {
 protected:
  void SetUp() override {
    SessionApp::SetUp();
    // 200 meetings of 3,000 lines, a minute apart; one line in eleven says "budget".
    exec("WITH RECURSIVE n(m) AS (SELECT 0 UNION ALL SELECT m + 1 FROM n WHERE m < 199) "
         "INSERT INTO meetings (id, title, created_at, updated_at, started_at) "
         "SELECT 'meeting-' || m, 'Meeting ' || m, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00', "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01 10:00:00', '+' || m || ' minutes') FROM n");
    exec("WITH RECURSIVE n(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM n WHERE g < 599999) "
         "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) "
         "SELECT 'line-' || g, 'meeting-' || (g / 3000), CASE WHEN g % 11 = 0 THEN 'we agreed the budget for next week' "
         "ELSE 'we agreed the plan for next week and the notes' END, '00:00', (g % 3000) * 4.0 FROM n");
  }
};

TEST_F(LargeLibrarySearch, ANewerSearchStopsTheCountOfTheOneBefore) {
  test_support::LogCapture log("debug");
  auto older = std::async(std::launch::async, [&] { return call("api_count_moments", {{"query", "plan"}}); });
  ASSERT_TRUE(test_support::eventually([&] { return log.count_starting("Counting the lines a search of 4 characters matches") == 1; }));
  const json newer = call("api_search_moments", {{"query", "budget"}});
  EXPECT_EQ(err(older.get()), "Search stopped: a newer search took its place");
  ASSERT_TRUE(newer.is_array()) << newer.dump();
  EXPECT_EQ(newer.size(), 100u);
  EXPECT_EQ(newer[0]["meetingId"], "meeting-199") << "the newest meeting first";

  // Asked on their own, the counts come; asked with the lines, so do they.
  EXPECT_EQ(call("api_count_moments", {{"query", "budget"}}), (json{{"total", 54'546}, {"meetings", 200}}));
  const json both = call("api_search_moments", {{"query", "budget"}, {"withCounts", true}});
  EXPECT_EQ(both["total"], 54'546);
  EXPECT_EQ(both["meetings"], 200);
  EXPECT_EQ(both["moments"].size(), 100u);
}

}  // namespace
}  // namespace app_lib::api::test
