// The kept cloud deletions (jobs of deleted meetings the service has not confirmed deleting) are
// sent after the command that removes meetings has answered, by one background task: each road
// that deletes meetings answers while the service holds the deletion (reads and never answers,
// answers after 200 s, drips its answer), the deletion stays kept until the service confirms it,
// the end of the program cuts the request off without counting it, and a later pass sends it again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "audio/stored_meeting.h"
#include "record_flow/cloud_process.h"
#include "shell/store.h"
#include "support/fake_cloud.h"
#include "support/hostile_host.h"

namespace {
namespace kept_cloud_deletions_integration_test {

using nlohmann::json;
using brisel_core::test_support::FakeCloud;
using brisel_core::test_support::HostileHost;
using app_lib::test_support::eventually;
using namespace std::chrono_literals;
namespace cloud_process = app_lib::record_flow::cloud_process;

const std::string kKeptPath = "/v1/jobs/job-kept-1";

struct Road {
  const char* name;
  const char* command;
  json args;
};

// A service that holds the deletion; `saw` tells whether the deletion reached it.
struct Holder {
  const char* name;
  std::function<std::string(std::optional<HostileHost>&, std::optional<FakeCloud>&)> start;
};

class KeptCloudDeletions : public app_lib::audio::test::StoredMeeting {
 protected:
  void SetUp() override {
    StoredMeeting::SetUp();
    auto stores = std::make_shared<app_lib::shell::Stores>(h_.data_dir());
    ASSERT_TRUE(h_.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", h_.root().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    meeting();
    line("l1", "Maren opened the call.", 0, 0.5);
    sql("INSERT INTO cloud_job_deletions (job_id, attempts, created_at) VALUES ('job-kept-1', 0, '2026-07-20T10:00:00+00:00')");
  }
  void TearDown() override {
    cloud_process::stop_sending_kept_deletions(h_.app());
    StoredMeeting::TearDown();
  }
  std::string kept_jobs() { return text("SELECT group_concat(job_id || ':' || attempts) AS v FROM cloud_job_deletions").value_or(""); }
};

class HeldByTheService : public KeptCloudDeletions, public ::testing::WithParamInterface<std::tuple<Road, Holder>> {};

TEST_P(HeldByTheService, EachRoadAnswersAndTheDeletionStaysKept) {
  const auto& [road, holder] = GetParam();
  std::optional<HostileHost> host;
  std::optional<FakeCloud> fake;
  process_in_cloud(holder.start(host, fake));
  auto saw = [&] { return host ? host->connections() > 0 : !fake->requests_to("DELETE", kKeptPath).empty(); };

  const auto started = std::chrono::steady_clock::now();
  auto answered = h_.call(road.command, road.args);
  ASSERT_TRUE(answered) << answered.error().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(eventually(saw)) << "the deletion is sent after the answer";
  EXPECT_EQ(kept_jobs(), "job-kept-1:0");

  // The end of the program cuts the request off; the try is not counted, since the service never
  // refused it, and the deletion waits for the next start.
  cloud_process::stop_sending_kept_deletions(h_.app());
  const auto stopped = std::chrono::steady_clock::now();
  cloud_process::send_kept_deletions(h_.app());  // waits for the background pass, which sends nothing more
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_EQ(kept_jobs(), "job-kept-1:0");
}

INSTANTIATE_TEST_SUITE_P(
    EachRoadAndService, HeldByTheService,
    ::testing::Combine(
        ::testing::Values(Road{"DeleteMeeting", "api_delete_meeting", {{"meetingId", "m"}}},
                          Road{"DeleteSessions", "api_erasure_apply", {{"query", "Maren"}, {"mode", "deleteSessions"}}},
                          Road{"DeleteEverything", "api_delete_everything", {{"confirmation", "delete everything"}}}),
        ::testing::Values(Holder{"NeverAnswers", [](auto& host, auto&) { return host.emplace(HostileHost::Kind::Silent).base_url(); }},
                          Holder{"AnswersAfter200s",
                                 [](auto&, auto& fake) {
                                   fake.emplace().reply("DELETE", kKeptPath, {.status = 204, .delay = 200s});
                                   return fake->base_url();
                                 }},
                          Holder{"Drips", [](auto&, auto& fake) {
                                   fake.emplace().reply("DELETE", kKeptPath, {.status = 503, .body = std::string(400, ' '), .trickle = 500ms});
                                   return fake->base_url();
                                 }})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name; });

// A deletion the service refuses stays kept and is said as before (counted towards giving up); a
// later pass sends it again, and the service's confirmation forgets it.
TEST_F(KeptCloudDeletions, ARefusedDeletionIsSentAgainLater) {
  FakeCloud service;
  service.reply("DELETE", kKeptPath, {.status = 503, .body = R"({"code":"busy"})", .delay = 2s});
  process_in_cloud(service.base_url());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(h_.call("api_delete_meeting", {{"meetingId", "m"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the service's answer is not waited for";
  EXPECT_TRUE(eventually([&] { return kept_jobs() == "job-kept-1:1"; })) << kept_jobs();

  service.reply("DELETE", kKeptPath, {.status = 204});
  cloud_process::send_kept_deletions_later(h_.app());
  EXPECT_TRUE(eventually([&] { return kept_jobs().empty(); })) << kept_jobs();
  EXPECT_EQ(service.requests_to("DELETE", kKeptPath).size(), 2u);
}

}  // namespace kept_cloud_deletions_integration_test
}  // namespace
