// The application's store of a cloud outcome: the core's store with this application's events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_desktop/cloud_run.h"
#include "database/manager.h"
#include "database/repositories/summary.h"
#include "support/command_harness.h"

namespace {

using app_lib::test_support::CommandHarness;
using brisel_core::database::repositories::summary::SummaryProcessesRepository;

// A nullopt from store_outcome means the outcome was stored, and a string is the failure text.
// Both results also raise an event, and the two halves of the test cover one each.
TEST(CloudRun, StoresTheOutcomeAndTellsThePages) {
  CommandHarness h;
  auto db = h.open_database();
  ASSERT_TRUE(db);
  auto pool = db->pool();
  {
    // The inner block lets go of this connection before store_outcome is handed the same pool.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Meeting', '2026-07-20T10:00:00+00:00', "
                              "'2026-07-20T10:00:00+00:00')"));
  }
  EXPECT_EQ(app_lib::cloud_run::store_outcome(h.app(), pool, "m1", {{"summary", "# Weekly sync\nAgreed."}}), std::nullopt);
  auto written = h.wait_for_event("outcome-written");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->payload["meetingId"], "m1");
  auto row = SummaryProcessesRepository::get_summary_data(*pool, "m1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "completed");
  // The service's text is wrapped, not stored as it came: a "## Summary" heading goes before it
  // and a line break after it, and the source field marks it as cloud.
  EXPECT_EQ((*row)->result, R"({"markdown":"## Summary\n# Weekly sync\nAgreed.\n","source":"cloud"})");

  // An empty summary counts as a failure, so the text comes back and outcome-failed is raised.
  EXPECT_EQ(app_lib::cloud_run::store_outcome(h.app(), pool, "m1", {{"summary", ""}}), "The cloud returned no summary");
  EXPECT_TRUE(h.wait_for_event("outcome-failed"));
}

}  // namespace
