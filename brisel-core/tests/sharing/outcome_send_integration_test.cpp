// Sending an outcome to receivers on 127.0.0.1 through the real delivery worker, and the bounded
// wait for a delivery's first attempt.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "outcome_fixture.h"
#include "secrets/secret_store.h"
#include "sharing/outcome.h"
#include "support/eventually.h"
#include "support/raw_receiver.h"

namespace brisel_core::sharing::outcome {
namespace {

using namespace std::chrono_literals;
using database::models::Webhook;
using database::models::WebhookDelivery;
using database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using database::repositories::webhooks::WebhooksRepository;
using database::row_test::ok;
using test_support::RawReceiver;

// Outcomes go through send_outcome and a real worker to local receivers, and the tests compare the
// stored delivery rows with what arrived. The worker's attempts run on threads that the fixture
// collects under a mutex and joins in TearDown. The worker's clock, which holds back retries, is
// separate from the clock handed to wait_for_first_attempt, so a test can move one without the
// other.
const DeviceInfo kDevice{"Test Box", "1.2.3"};

class OutcomeSend : public test::OutcomeFixture {
 protected:
  void SetUp() override {
    OutcomeFixture::SetUp();
    auto w = std::make_shared<delivery_worker::Worker>();
    // The fixture owns the pool; every task has ended (TearDown) before it goes.
    w->pool = std::shared_ptr<database::Pool>(&pool(), [](database::Pool*) {});
    w->secrets = secrets;
    // Retries wait on a clock nobody advances: each test sees first attempts only.
    w->clock = std::make_shared<sync::ManualClock>(std::chrono::system_clock::now());
    w->spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back(std::move(task));
    };
    worker = w;
    held = w;
  }
  void TearDown() override {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(tasks_mutex);
        batch.swap(tasks);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.join();
    }
    // A retry left waiting holds the worker, which holds the clock: a cycle that would outlive the
    // fixture, its timers naming a pool and a fixture already gone.
    held->clock.reset();
  }

  Webhook stored_destination(const std::string& url) {
    return ok(WebhooksRepository::create(pool(), *secrets, url, std::nullopt, {"outcome.created", "outcome.updated"}, "full_content"));
  }
  // Only for an id known to be stored, as the result is dereferenced without a check.
  WebhookDelivery row(const std::string& id) { return *ok(WebhookDeliveriesRepository::get(pool(), id)); }
  // Waits in real time until the delivery's first attempt is recorded.
  WebhookDelivery attempted(const std::string& id) {
    // The check assigns each row it reads, so the row returned is the very one that met the
    // condition, or the last one read on a timeout.
    WebhookDelivery current;
    EXPECT_TRUE(brisel_core::test_support::eventually([&] { return (current = row(id)).attempt_count > 0; }, 60s)) << "no attempt of " << id;
    return current;
  }
  WebhookDelivery send(const Webhook& destination, const std::string& meeting_id = "m1") {
    auto sent = send_outcome(worker, destination, meeting_id, kDevice);
    // Throwing ends the test at once, so the callers can use the row without checking for an
    // error.
    if (!sent) throw std::runtime_error(sent.error());
    return *sent;
  }

  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
  delivery_worker::WorkerPtr worker;
  std::shared_ptr<delivery_worker::Worker> held;
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
};

TEST_F(OutcomeSend, CreatedUntilASuccessToThatDestination) {
  // A retryable failure leaves the first send pending, a refusal fails the second, the third succeeds.
  RawReceiver receiver({{503, "text/plain", "busy"}, {400, "text/plain", "no"}, {200, "text/plain", "ok"}});
  RawReceiver other({{200, "text/plain", "ok"}});
  const Webhook hook = stored_destination(receiver.url());

  const WebhookDelivery first = send(hook);
  EXPECT_EQ(first.status, "pending");
  // The returned row shows the delivery as stored, before any attempt, even if the worker has
  // already begun one.
  EXPECT_EQ(first.attempt_count, 0);
  EXPECT_EQ(first.meeting_id, "m1");
  EXPECT_EQ(first.payload_mode, "full_content");
  EXPECT_EQ(first.event_type, "outcome.created");
  // Waiting for each attempt before the next send fixes the order of the requests. The retry of
  // this one stays on the stopped clock, so it adds no request that would shift the indexes used
  // below.
  EXPECT_EQ(attempted(first.id).status, "pending");

  const WebhookDelivery second = send(hook);
  EXPECT_EQ(second.event_type, "outcome.created") << "a pending send does not count";
  EXPECT_EQ(attempted(second.id).status, "failed");

  const WebhookDelivery third = send(hook);
  EXPECT_EQ(third.event_type, "outcome.created") << "a failed send does not count";
  EXPECT_EQ(attempted(third.id).status, "success");

  const WebhookDelivery elsewhere = send(stored_destination(other.url()));
  EXPECT_EQ(elsewhere.event_type, "outcome.created") << "another destination's success does not count";
  EXPECT_EQ(send(hook).event_type, "outcome.updated");

  // The last send returned without waiting for its attempt, so its request may still be on the
  // way.
  ASSERT_TRUE(receiver.await_requests(4));
  const auto received = receiver.requests();
  EXPECT_EQ(received[0].body, first.payload) << "the stored body is what goes on the wire";
  EXPECT_EQ(received[0].header("X-Brisel-Event"), "outcome.created");
  EXPECT_EQ(received[3].header("X-Brisel-Event"), "outcome.updated");
  EXPECT_NE(first.payload.find(R"("transcript":[)"), std::string::npos);
}

TEST_F(OutcomeSend, ARefusedSendStoresAndSendsNothing) {
  RawReceiver receiver({{200, "text/plain", "ok"}});
  const Webhook hook = stored_destination(receiver.url());
  bare_meeting("m2");
  const std::pair<std::string, std::string> cases[] = {{"m2", "This meeting has no outcome yet"}, {"gone", "Meeting not found"}};
  for (const auto& [id, want] : cases) {
    auto sent = send_outcome(worker, hook, id, kDevice);
    ASSERT_FALSE(sent) << id;
    EXPECT_EQ(sent.error(), want);
  }
  // The refusal has to come before the row is stored, so the table must still be empty after both
  // cases.
  auto conn = ok(pool().acquire());
  EXPECT_EQ(ok(conn->fetch_one<std::int64_t>("SELECT count(*) AS n FROM webhook_deliveries", {},
                                             [](const database::Row& r) { return r.integer("n"); })),
            0);
  std::lock_guard lock(tasks_mutex);
  EXPECT_TRUE(tasks.empty()) << "no attempt was started";
}

TEST_F(OutcomeSend, TheWaitEndsWithAReceiverThatAnswersAfterTwoSeconds) {
  RawReceiver slow({{200, "text/plain", "ok", 0, 2s}});
  const WebhookDelivery sent = send(stored_destination(slow.url()));
  const auto start = std::chrono::steady_clock::now();
  const auto tried = wait_for_first_attempt(pool(), sent.id, kFirstAttemptLimit, *sync::system_clock());
  ASSERT_TRUE(tried);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(tried->status, "success");
  EXPECT_EQ(tried->attempt_count, 1);
}

// The client's whole-request limit, 12 s, records a silent receiver's attempt before the 15 s wait
// ends. Here the client gives up after 1 s of real time, and the wait's manual clock is held at
// 12 s until that attempt is recorded, as the real limit would have it.
TEST_F(OutcomeSend, ASilentReceiverGivesBackThePendingRowWithOneAttempt) {
  RawReceiver silent({{200, "text/plain", "ok", 0, 10min}});
  auto w = std::make_shared<delivery_worker::Worker>(*worker);
  http::ClientOptions options;
  options.total_timeout = 1s;
  w->client = std::make_shared<const http::HttpClient>(options);
  worker = w;
  held = w;
  const WebhookDelivery sent = send(stored_destination(silent.url()));

  sync::ManualClock clock;
  auto waited = std::async(std::launch::async, [&] { return wait_for_first_attempt(pool(), sent.id, kFirstAttemptLimit, clock); });
  std::chrono::milliseconds stepped{0};
  while (waited.wait_for(0ms) != std::future_status::ready) {
    if (!clock.await_waiters(1, 200ms)) continue;
    if (stepped < delivery_worker::kRequestTimeout || row(sent.id).attempt_count > 0) {
      clock.advance(kFirstAttemptStep);
      stepped += kFirstAttemptStep;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  const auto tried = waited.get();
  ASSERT_TRUE(tried);
  EXPECT_LT(stepped, kFirstAttemptLimit);
  EXPECT_EQ(tried->status, "pending");
  EXPECT_EQ(tried->attempt_count, 1);
  EXPECT_TRUE(tried->last_error);
}

TEST_F(OutcomeSend, TheWaitGivesNothingForAnUnattemptedOrDeletedRow) {
  const Webhook hook = stored_destination("http://127.0.0.1:9/hook");
  // The row is created directly, without send_outcome, so no worker starts an attempt and the
  // address is never contacted.
  const auto idle = ok(WebhookDeliveriesRepository::create_pending(pool(), hook.id, "outcome.created", "{}", "full_content"));
  sync::ManualClock clock;
  auto waited = std::async(std::launch::async, [&] { return wait_for_first_attempt(pool(), idle.id, kFirstAttemptLimit, clock); });
  int steps = 0;
  while (waited.wait_for(0ms) != std::future_status::ready) {
    // The clock moves only when the wait is asleep on it, so each counted step matches one sleep.
    if (clock.await_waiters(1, 200ms)) {
      clock.advance(kFirstAttemptStep);
      ++steps;
    }
  }
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(steps, 100) << "15 s in steps of 150 ms, then one last read";
  // Nobody advances the clock any more, so this call could not return if it slept even once for a
  // missing row.
  EXPECT_FALSE(wait_for_first_attempt(pool(), "delivery-gone", kFirstAttemptLimit, clock)) << "without waiting";
}

}  // namespace
}  // namespace brisel_core::sharing::outcome
