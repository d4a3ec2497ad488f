// api_get_processing_info as the processing page calls it, on a real database.
#include <gtest/gtest.h>

#include "database/manager.h"
#include "support/command_harness.h"

namespace app_lib::record_flow {
namespace {

TEST(ProcessingInfoCommand, AnswersTheRecordOrTheFailureText) {
  test_support::CommandHarness h;
  auto db = h.open_database();
  ASSERT_TRUE(db);
  // Asked while the database has no such meeting, so the failure text is the whole answer.
  auto missing = h.call("api_get_processing_info", {{"meetingId", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session not found");

  auto conn = db->pool()->acquire();
  ASSERT_TRUE(conn);
  // The tag is stored first, because the meeting below names it.
  ASSERT_TRUE((*conn)->execute("INSERT INTO tags (name, created_at) VALUES ('Sales', '2026-07-20T10:00:00Z')"));
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, tag) VALUES ('m', 'Pipeline review', "
      "'2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00Z', '2026-07-20T11:00:00Z', 'Sales')"));
  h.use_memory_secrets();
  auto reply = h.call("api_get_processing_info", {{"meetingId", "m"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["title"], "Pipeline review");
  // The meeting runs from 10:00 to 11:00, which is 3600 seconds, and the estimate expected for it
  // is 150 seconds.
  EXPECT_EQ((*reply)["estimateSeconds"], 150.0);
  EXPECT_EQ((*reply)["tag"], "Sales");
  EXPECT_TRUE((*reply)["ruleDestination"].is_null());
  // Counts the keys of the record, so adding or dropping one has to be done here as well. Keys
  // that hold null, such as ruleDestination, are part of the 12.
  EXPECT_EQ(reply->size(), 12u);
}

}  // namespace
}  // namespace app_lib::record_flow
