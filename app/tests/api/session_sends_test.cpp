// Sending an outcome from the session page to receivers on 127.0.0.1; the command's wait for the
// first attempt runs on a manual clock stepped by the test.
#include <future>
#include <thread>

#include "api/session_commands_fixture.h"
#include "sharing/delivery_worker.h"
#include "sharing/outcome.h"
#include "sharing/signing.h"
#include "support/eventually.h"
#include "support/raw_receiver.h"
#include "sync/clock.h"

namespace app_lib::api::test {
namespace {

namespace outcome = brisel_core::sharing::outcome;
using namespace std::chrono_literals;
using brisel_core::test_support::RawReceiver;

// The command under test waits on this manual clock while the receivers answer in real time. The
// fixture keeps its own pointer to the clock, so the tests can step the same one the app uses.
class Sends : public SessionApp {
 protected:
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();

  void SetUp() override {
    SessionApp::SetUp();
    h.use_memory_secrets();
    // Has to come before the first send: a command waiting on another clock would not notice the
    // steps made here.
    ASSERT_TRUE(h.app().state().manage(std::shared_ptr<brisel_core::sync::Clock>(clock)));
    meeting_with_outcome("m1");
  }

  // The completed summary row is what gives the meeting an outcome to send; a meeting without one
  // is refused.
  void meeting_with_outcome(const std::string& id) {
    meeting(id);
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
         "VALUES (?, 'completed', '2026-03-01T11:00:00+00:00', '2026-03-01T11:00:00+00:00', json_object('markdown', '## Summary\nWe met.'))",
         {id});
  }

  std::string destination(const std::string& url) {
    const json created = call("api_create_webhook", {{"url", url}, {"eventTypes", {"outcome.created"}}, {"payloadMode", "full_content"}});
    EXPECT_TRUE(created.is_object()) << created.dump();
    return created.value("id", "");
  }

  // Sends, stepping the clock 150 ms each time the command waits, until it answers. Unless
  // `hold` is off, the clock stands still while a delivery is still unattempted in real time.
  json send(const std::string& webhook_id, const std::string& meeting_id = "m1", bool hold = true) {
    // The call blocks until its wait on the clock ends, so it runs on a second thread while this
    // one moves the clock. The lambda borrows the arguments by reference, which holds because the
    // function does not return before the reply is in.
    auto reply = std::async(std::launch::async, [&] { return call("api_send_outcome", {{"meetingId", meeting_id}, {"webhookId", webhook_id}}); });
    while (reply.wait_for(0ms) != std::future_status::ready) {
      // The limit of 200 ms lets the loop look at the reply again when the command has answered
      // and nothing waits on the clock any more.
      if (!clock->await_waiters(1, 200ms)) continue;
      // The command gives up after 15 s of clock time, which is 100 steps of 150 ms and can pass
      // in a moment of real time. Standing still until the attempt is recorded keeps a slow
      // machine from turning a success into a pending answer. The count covers the deliveries of
      // all destinations.
      if (hold && count("SELECT count(*) AS n FROM webhook_deliveries WHERE attempt_count = 0") > 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      clock->advance(outcome::kFirstAttemptStep);
    }
    return reply.get();
  }
};

TEST_F(Sends, AnAttemptRecordedInTimeIsAnswered) {
  RawReceiver receiver({{200, "text/plain", "ok"}});
  const std::string id = destination(receiver.url());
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
  // Answers long after the command's 15 s have passed on its clock.
  RawReceiver receiver({{200, "text/plain", "ok", 0, 60s}});
  const std::string id = destination(receiver.url());
  // With hold on, this would not end soon: the attempt stays unrecorded while the receiver delays
  // its reply, so the clock would stand still.
  const json answer = send(id, "m1", false);
  EXPECT_EQ(answer["status"], "pending");
  EXPECT_EQ(answer["attempt_count"], 0);
  // Tells this case from one where the delivery was stored but no request had gone out.
  EXPECT_TRUE(receiver.await_requests(1)) << "the attempt was under way";
}

// A delivery waiting for its retry when an erasure scrubs it: every attempt after the receipt
// sends the row as stored then, signed over what it sends, and never the copy its retry was
// handed before the erasure.
TEST_F(Sends, ARetryAfterAnErasureSendsTheScrubbedRowSignedOverIt) {
  for (const std::string mode : {"replace", "removeLines"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own meeting, speaker and receiver, so the rows scrubbed in the first
    // round play no part in the second.
    const std::string id = "sync-" + mode;
    meeting_with_outcome(id);
    speaker("anna-" + mode, "Anna Berg");
    exec("UPDATE meetings SET title = 'Sync with Anna Berg' WHERE id = ?", {id});
    exec("UPDATE summary_processes SET result = json_object('markdown', '## Summary\nAnna Berg agreed.') WHERE meeting_id = ?", {id});
    line(id + "-1", id, "Anna Berg opened the budget.", "anna-" + mode);
    // A line without a speaker, so the name is found in the words alone.
    line(id + "-2", id, "Thanks Anna Berg, agreed.", std::nullopt, 3);
    // The 500 leaves the delivery pending with one attempt made, which is the state the erasure
    // has to meet; the 200 is for the retry.
    RawReceiver receiver({{500, "text/plain", "later"}, {200, "text/plain", "ok"}});
    const json made = call("api_create_webhook", {{"url", receiver.url()}, {"eventTypes", {"outcome.created"}}, {"payloadMode", "full_content"}});
    ASSERT_TRUE(made.is_object()) << made.dump();
    const json first = send(made["id"], id);
    ASSERT_EQ(first["status"], "pending") << first.dump();
    ASSERT_EQ(first["attempt_count"], 1);

    const json receipt = call("api_erasure_apply", {{"query", "Anna Berg"}, {"mode", mode}});
    ASSERT_EQ(receipt["complete"], true) << receipt.dump();
    // Makes the retry due; without this step the manual clock stands still and the second request
    // would not come.
    clock->advance(brisel_core::sharing::delivery_worker::kBaseRetryDelay);
    ASSERT_TRUE(receiver.await_requests(2));
    // Request 0 went out before the erasure and still carries the name, so the checks look at
    // request 1.
    const auto retry = receiver.requests()[1];
    EXPECT_EQ(retry.body.find("Anna"), std::string::npos) << retry.body;
    EXPECT_NE(retry.body.find("[removed]"), std::string::npos) << retry.body;
    // Signs the body as received, with the timestamp from the same request. A signature made over
    // the text before the scrub would not match.
    EXPECT_EQ(retry.header("X-Brisel-Signature"),
              brisel_core::sharing::signing::sign_payload(made["secret"].get<std::string>(), std::stoll(retry.header("X-Brisel-Timestamp")), retry.body));
  }
}

// An attempt still waiting for the receiver holds the meeting's claim: the erasure cuts it, and
// the attempt that follows sends the scrubbed row.
TEST_F(Sends, AnAttemptInFlightIsCutByTheErasureAndTriedAgainScrubbed) {
  exec("UPDATE meetings SET title = 'Sync with Anna Berg' WHERE id = 'm1'");
  RawReceiver receiver({{200, "text/plain", "ok", 0, 60s}, {200, "text/plain", "ok"}});
  const std::string id = destination(receiver.url());
  // Zero attempts in the answer means the receiver is still holding the request when the command
  // gives up.
  EXPECT_EQ(send(id, "m1", false)["attempt_count"], 0);
  // Ensures the request has reached the receiver, so the erasure below really meets an attempt in
  // flight.
  ASSERT_TRUE(receiver.await_requests(1));
  const json receipt = call("api_erasure_apply", {{"query", "Anna Berg"}, {"mode", "replace"}});
  ASSERT_EQ(receipt["complete"], true) << receipt.dump();
  // The cut is recorded on another thread, so it is polled for. The clock must not move before
  // that: the retry's delay would then start after the one step made below, and it would not fall
  // due.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return count("SELECT count(*) AS n FROM webhook_deliveries WHERE attempt_count = 1 AND status = 'pending'") == 1; }))
      << "the cut attempt waits for its retry";
  clock->advance(brisel_core::sharing::delivery_worker::kBaseRetryDelay);
  ASSERT_TRUE(receiver.await_requests(2));
  EXPECT_EQ(receiver.requests()[1].body.find("Anna"), std::string::npos) << receiver.requests()[1].body;
}

// The three checks fail in turn on the destination, the meeting and the outcome. Each comes before
// a delivery is stored, so nothing has to listen at the address used here.
TEST_F(Sends, RefusedSendsStoreNothing) {
  EXPECT_EQ(err(send("no-such-destination")), "Destination not found");
  EXPECT_EQ(err(send(destination("http://127.0.0.1:9/hook"), "no-meeting")), "Meeting not found");
  meeting("bare");
  EXPECT_EQ(err(send(destination("http://127.0.0.1:9/hook"), "bare")), "This meeting has no outcome yet");
  EXPECT_EQ(count("SELECT count(*) AS n FROM webhook_deliveries"), 0);
}

TEST_F(Sends, TheListIsNewestFirstAcrossDestinations) {
  RawReceiver receiver({{200, "text/plain", "ok"}});
  const std::string a = destination(receiver.url("/a"));
  const std::string b = destination(receiver.url("/b"));
  meeting_with_outcome("m2");
  const std::string first = send(a)["id"];
  const std::string second = send(b)["id"];
  // Belongs to another meeting, so the list below has two entries and not three.
  send(a, "m2");
  // Changes the stored row directly, to show that a failed send is listed too and with its current
  // status.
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
