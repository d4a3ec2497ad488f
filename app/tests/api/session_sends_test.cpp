// Sending an outcome from the session page with the send stand-in, whose first attempt is
// recorded a set time after the delivery is stored; time is a manual clock stepped by the test.
#include <future>

#include "api/session_commands_fixture.h"
#include "sharing/outcome.h"
#include "sync/clock.h"

namespace app_lib::api::test {
namespace {

namespace outcome = brisel_core::sharing::outcome;
using namespace std::chrono_literals;

class Sends : public SessionApp {
 protected:
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();

  void SetUp() override {
    SessionApp::SetUp();
    h.use_memory_secrets();
    ASSERT_TRUE(h.app().state().manage(std::shared_ptr<brisel_core::sync::Clock>(clock)));
    outcome::send_stand_in() = {clock, 1s};
    meeting("m1");
  }
  void TearDown() override {
    outcome::send_stand_in() = {};
    SessionApp::TearDown();
  }

  std::string destination(const std::string& url) {
    const json created = call("api_create_webhook", {{"url", url}, {"eventTypes", {"outcome.created"}}, {"payloadMode", "full_content"}});
    EXPECT_TRUE(created.is_object()) << created.dump();
    return created.value("id", "");
  }

  // Sends, stepping the clock 150 ms each time the command waits, until it answers.
  json send(const std::string& webhook_id, const std::string& meeting_id = "m1") {
    auto reply = std::async(std::launch::async, [&] { return call("api_send_outcome", {{"meetingId", meeting_id}, {"webhookId", webhook_id}}); });
    for (int i = 0; i < 1000 && reply.wait_for(0ms) != std::future_status::ready; ++i) {
      if (clock->await_waiters(1, 200ms)) clock->advance(outcome::kFirstAttemptStep);
    }
    return reply.get();
  }
};

TEST_F(Sends, AnAttemptRecordedInTimeIsAnswered) {
  const std::string id = destination("http://127.0.0.1:9/hook");
  const json first = send(id);
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["attempt_count"], 1);
  EXPECT_EQ(first["status"], "success");
  EXPECT_EQ(first["event_type"], "outcome.created");
  EXPECT_EQ(first["meeting_id"], "m1");
  EXPECT_EQ(first["payload_mode"], "full_content");
  EXPECT_EQ(send(id)["event_type"], "outcome.updated") << "after a send that succeeded";
}

TEST_F(Sends, ALateAttemptLeavesThePendingDelivery) {
  outcome::send_stand_in().attempt_after = 20s;
  const std::string id = destination("http://127.0.0.1:9/hook");
  const json answer = send(id);
  EXPECT_EQ(answer["status"], "pending");
  EXPECT_EQ(answer["attempt_count"], 0);
  clock->advance(10s);
  const json later = call("api_list_meeting_sends", {{"meetingId", "m1"}});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["status"], "success") << "the attempt still finishes";
}

TEST_F(Sends, RefusedSendsStoreNothing) {
  EXPECT_EQ(err(send("no-such-destination")), "Destination not found");
  EXPECT_EQ(err(send(destination("http://127.0.0.1:9/hook"), "no-meeting")), "Meeting not found");
  EXPECT_EQ(count("SELECT count(*) AS n FROM webhook_deliveries"), 0);
}

TEST_F(Sends, TheListIsNewestFirstAcrossDestinations) {
  const std::string a = destination("http://127.0.0.1:9/a");
  const std::string b = destination("http://127.0.0.1:9/b");
  meeting("m2");
  const std::string first = send(a)["id"];
  const std::string second = send(b)["id"];
  send(a, "m2");
  exec("UPDATE webhook_deliveries SET status = 'failed' WHERE id = ?", {second});
  const json list = call("api_list_meeting_sends", {{"meetingId", "m1"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[1]["id"], first);
  EXPECT_EQ(call("api_list_meeting_sends", {{"meetingId", "none"}}), json::array());
}

}  // namespace
}  // namespace app_lib::api::test
