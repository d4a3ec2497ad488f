// The update feed, its key and the usage-data address are settings of the build: a program built
// as this one is (without the option that lets the environment replace them) never takes them
// from the environment, whatever its build type.
#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/analytics.h"
#include "updater/updater.h"

namespace {

TEST(BuildSettings, TheEnvironmentDoesNotReplaceThem) {
  const std::string feed = "http://127.0.0.1:9/updates/latest.json";
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  ::setenv("BRISEL_UPDATER_ENDPOINT", feed.c_str(), 1);
  ::setenv("BRISEL_UPDATER_PUBKEY", key.c_str(), 1);
  ::setenv("BRISEL_ANALYTICS_ENDPOINT", "http://127.0.0.1:9/capture", 1);
  ::setenv("BRISEL_ANALYTICS_KEY", "phc_from_the_environment", 1);
  const auto updater = app_lib::updater::UpdaterSeams::from_build();
  const auto analytics = app_lib::analytics::AnalyticsSeams::from_build();
  for (const char* name : {"BRISEL_UPDATER_ENDPOINT", "BRISEL_UPDATER_PUBKEY", "BRISEL_ANALYTICS_ENDPOINT", "BRISEL_ANALYTICS_KEY"}) {
    ::unsetenv(name);
  }
  EXPECT_NE(updater.endpoint, feed);
  EXPECT_NE(updater.pubkey, key);
  EXPECT_NE(analytics.endpoint, "http://127.0.0.1:9/capture");
  EXPECT_NE(analytics.api_key, "phc_from_the_environment");
}

}  // namespace
