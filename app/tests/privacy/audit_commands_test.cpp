// The audit trail called as the pages call it: the application's clock stands in for the time
// now when a meeting's creation time does not read.
#include "privacy/audit.h"

#include "privacy_fixture.h"
#include "sync/clock.h"

namespace {

using nlohmann::json;

class AuditCommand : public app_lib::test_support::PrivacyCommands {};

TEST_F(AuditCommand, ReadsTheTrailWithTheApplicationsClock) {
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ASSERT_TRUE(h.app().state().manage<brisel_core::sync::Clock>(clock));
  exec(R"sql(
    INSERT INTO meetings (id, title, created_at, updated_at, started_at) VALUES ('m', 't', 'some day', 't', NULL);
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l', 'm', 'x', '2026-03-01 10:00:00.5');
  )sql");
  EXPECT_EQ(call("api_get_audit_trail", {{"meetingId", "m"}}), json::parse(R"([
    {"at":"2026-01-01T00:00:00+00:00","kind":"started","detail":{"languages":[],"platform":null,"source":"recording"}},
    {"at":"2026-03-01T10:00:00.500+00:00","kind":"transcribed","detail":{"coveredUntil":null,"diarization":"pending","failure":null,"lines":1,"model":null,"provider":null,"status":"complete"}}
  ])"));
  EXPECT_EQ(call("api_get_audit_trail", {{"meetingId", "none"}}), (json{"err", "Session not found"}));
}

}  // namespace
