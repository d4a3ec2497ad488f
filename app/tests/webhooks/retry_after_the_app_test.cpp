// A delivery's retry waits on the app's clock, which the app does not own: when the app ends
// first, the retry that falls due later has nothing of the app to run on and is let go, even
// where the run time it ran on goes on.
#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "secrets/secret_store.h"
#include "sharing/delivery_worker.h"
#include "support/command_harness.h"
#include "support/raw_receiver.h"
#include "sync/clock.h"
#include "webhooks/commands.h"

namespace {
namespace retry_after_the_app_test {

using namespace app_lib;
using namespace std::chrono_literals;
using brisel_core::database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using brisel_core::database::repositories::webhooks::WebhooksRepository;
using brisel_core::test_support::RawReceiver;
namespace worker = brisel_core::sharing::delivery_worker;

TEST(WebhookRetry, ARetryThatFallsDueAfterItsAppEndedRunsNothing) {
  RawReceiver receiver({{500, "text/plain", "later"}, {200, "text/plain", "ok"}});
  test_support::CommandHarness h;
  auto secrets = h.use_memory_secrets();
  auto db = h.open_database();
  ASSERT_TRUE(db);
  const auto made = h.call("api_create_webhook", {{"url", receiver.url()}, {"eventTypes", {"transcription.completed"}}, {"payloadMode", "metadata_only"}});
  ASSERT_TRUE(made && made->is_object()) << (made ? made->dump() : made.error().dump());
  const std::string id = (*made)["id"];
  auto webhook = WebhooksRepository::get(*db->pool(), *secrets, id);
  ASSERT_TRUE(webhook && *webhook);
  auto delivery = WebhookDeliveriesRepository::create_pending(*db->pool(), id, "test.ping", R"({"message":"ping"})", "metadata_only");
  ASSERT_TRUE(delivery);

  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  {
    // An app of its own on the harness's run time, which goes on after the app has ended.
    shell::AppHandle app(h.runtime(), shell::AppPaths{});
    ASSERT_TRUE(app.state().manage(std::shared_ptr<brisel_core::sync::Clock>(clock)));
    worker::spawn_attempt(webhooks::commands::make_worker(app, db->pool(), secrets), std::move(**webhook), std::move(*delivery));
    ASSERT_TRUE(receiver.await_requests(1));
    ASSERT_TRUE(clock->await_timers(1)) << "the failed attempt's retry waits on the clock";
  }
  clock->advance(worker::kBaseRetryDelay * 2);
  EXPECT_EQ(clock->pending_timers(), 0u);
  EXPECT_FALSE(receiver.await_requests(2, 2s)) << "the retry ran with its app gone";
}

}  // namespace retry_after_the_app_test
}  // namespace
