// The account requests' time limit against a service that answers too late.
#include <gtest/gtest.h>

#include "cloud/account.h"
#include "database/manager.h"
#include "settings/kv.h"
#include "support/fake_cloud.h"
#include "support/scratch_dir.h"

namespace {

namespace cloud = brisel_core::cloud;
using brisel_core::test_support::FakeCloud;

TEST(CloudAccountLimits, AnAnswerLaterThanTheRequestLimitIsAStaleStatus) {
  brisel_core::test_support::ScratchDir dir;
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(dir.path());
  ASSERT_TRUE(manager) << manager.error().display();
  FakeCloud service;
  // The answer would sign the user in afresh, were it waited for.
  service.reply("GET", "/v1/me", {.status = 200, .body = R"({"account":{"email":"late@example.com"}})", .delay = std::chrono::seconds(30)});
  cloud::Context context{(*manager)->pool(), std::make_shared<brisel_core::secrets::MemorySecretStore>(),
                         cloud::Limits{.connect = std::chrono::seconds(10), .request = std::chrono::milliseconds(300)}};
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", service.base_url()));
  ASSERT_TRUE(context.secrets->set("app_settings/cloud_session_token", "tok"));

  const auto status = cloud::account::status(context);
  EXPECT_TRUE(status.signedIn);
  EXPECT_TRUE(status.stale);
  EXPECT_EQ(status.account, std::nullopt);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("The cloud service answered with an error: Could not reach Brisel Cloud: ")) << *status.error;
  (*manager)->cleanup();
}

// The limit holds for the whole answer: a service that sends a byte now and then does not keep
// the request going past it.
TEST(CloudAccountLimits, AnAnswerTrickledPastTheRequestLimitIsAStaleStatus) {
  brisel_core::test_support::ScratchDir dir;
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(dir.path());
  ASSERT_TRUE(manager) << manager.error().display();
  FakeCloud service;
  service.reply("GET", "/v1/me", {.status = 200, .body = R"({"account":{"email":"late@example.com"}})" + std::string(400, ' '),
                                  .trickle = std::chrono::milliseconds(50)});
  cloud::Context context{(*manager)->pool(), std::make_shared<brisel_core::secrets::MemorySecretStore>(),
                         cloud::Limits{.connect = std::chrono::seconds(10), .request = std::chrono::milliseconds(500)}};
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", service.base_url()));
  ASSERT_TRUE(context.secrets->set("app_settings/cloud_session_token", "tok"));

  const auto status = cloud::account::status(context);
  EXPECT_TRUE(status.stale);
  EXPECT_EQ(status.account, std::nullopt);
  (*manager)->cleanup();
}

}  // namespace
