// Writing an outcome again through the service from the kept transcript: what is sent, what is
// refused before sending, and how each answer ends the attempt. The fake service runs on 127.0.0.1.

#include "cloud/outcomes.h"

#include <gtest/gtest.h>

#include "cloud/job_queue_fixture.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_cloud.h"

namespace {
namespace outcome_rewrite_integration_test {

using namespace brisel_core;
using test_support::FakeCloud;
using test_support::ok;

// The tests put transcript rows for meeting m1 into the database, script the service's reply to
// POST /v1/outcomes and run one or more attempts through rewrite(). That helper marks the attempt
// pending, takes the meeting's claim and hands both to the code under test. What happened is then
// read from three places: the requests the service recorded, the attempt's stored status and the
// events the host received. Requests and events pile up over a whole test, so after a second
// attempt the checks look at the last entry or at an unchanged total.
class OutcomeRewrite : public test_support::JobQueueTest {
 protected:
  void SetUp() override {
    JobQueueTest::SetUp();
    // The rewrite gets the fixture's own store, so a token it removes is gone from the store the
    // tests look into.
    env->outcome.secrets = secrets;
    // The stored address ends in a slash, yet requests are expected under plain /v1/outcomes, so
    // joining the path must not double it.
    ok(settings::kv::set_setting(*pool, "cloud_url", service.base_url() + "/"));
    ok(settings::kv::set_setting(*pool, "cloud_token_kind", "session"));
    ASSERT_TRUE(secrets->set("app_settings/cloud_session_token", "tok"));
    sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('spk-a', 'Anna', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00')");
  }

  // The id also fills the timestamp column. A row without a start is stored as NULL, which is
  // different from a start of 0.
  void line(std::string_view id, std::optional<double> start, std::string_view text, std::optional<std::string_view> speaker = {}) {
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES (?, 'm1', ?, ?, ?, ?)",
        {id, text, id, start, speaker});
  }

  // Marks the attempt pending and runs the rewrite to its end.
  void rewrite(std::optional<std::string> language = std::nullopt, std::optional<std::string> summary_language = std::nullopt) {
    // The reset row and the rewrite get the same start time, so both speak of one attempt.
    const auto started = database::now_utc();
    ok(database::repositories::summary::SummaryProcessesRepository::create_or_reset_process(*pool, "m1", started));
    auto claim = cloud::jobs::FlightGuard::begin("m1");
    // A fatal check in this helper leaves only the helper; the calling test still runs on to its
    // own checks.
    ASSERT_TRUE(claim);
    cloud::jobs::rewrite_outcome(std::move(*claim), *env, "m1", std::move(language), std::move(summary_language), pool, started);
    ASSERT_TRUE(host->idle());
    EXPECT_FALSE(cloud::jobs::is_in_flight("m1")) << "the claim outlived the rewrite";
  }

  // The list is in the order of the events, so back() is the latest attempt's error. An event
  // without an error field shows up as an empty text.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& p : host->payloads("outcome-failed")) out.push_back(p.value("error", ""));
    return out;
  }

  FakeCloud service;
  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
};

TEST_F(OutcomeRewrite, SendsTheLinesAndStoresTheAnswer) {
  service.reply("POST", "/v1/outcomes", {.body = R"({"outcome": {"summary": "We ship Friday", "decisions": [], "action_items": []}})"});
  // The rows go in out of order. Expected are trimmed texts in time order with the row without a
  // start first, the blank l3 dropped, and the missing start and the -3 both sent as 0.
  line("l2", 12.5, "  We ship Friday \n", "spk-a");
  line("l1", std::nullopt, "Hello", std::nullopt);
  line("l3", 0, "   ", "spk-a");
  line("l4", -3, "Early");
  rewrite("auto", " da ");

  const auto sent = service.requests_to("POST", "/v1/outcomes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  // The whole body is compared, so this also proves that "auto" sends no language key, that " da "
  // is trimmed, and that the speaker goes out by display name and not by id.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(R"({"transcript": [
      {"start": 0, "speaker": null, "text": "Hello"},
      {"start": 0, "speaker": null, "text": "Early"},
      {"start": 12.5, "speaker": "Anna", "text": "We ship Friday"}], "summaryLanguage": "da"})"));
  EXPECT_EQ(attempt_status(), "completed");
  EXPECT_EQ(host->payloads("outcome-written").size(), 1u);
  EXPECT_TRUE(failures().empty());

  rewrite("auto-translate", "  ");
  const auto body = nlohmann::json::parse(service.requests_to("POST", "/v1/outcomes").back().body);
  EXPECT_FALSE(body.contains("language"));
  EXPECT_FALSE(body.contains("summaryLanguage"));
}

TEST_F(OutcomeRewrite, SixtyThousandWordsAreSentOneMoreIsRefusedUnsent) {
  // An outcome with a summary alone is enough to complete the attempt; the two lists may be
  // absent.
  service.reply("POST", "/v1/outcomes", {.body = R"({"outcome": {"summary": "Long"}})"});
  std::string words;
  // Each round adds two words, 60,000 in all. Were only plain spaces counted, it would be 30,000
  // and the extra word below would not reach the limit.
  for (int i = 0; i < 30'000; ++i) words += "word\u00a0w ";  // a no-break space separates words too
  line("l1", 1, words);
  rewrite();
  EXPECT_EQ(service.requests_to("POST", "/v1/outcomes").size(), 1u);
  EXPECT_EQ(attempt_status(), "completed");

  // The limit holds for the lines together: this one word in a second row makes 60,001.
  line("l2", 2, "one-more");
  rewrite();
  EXPECT_EQ(service.requests_to("POST", "/v1/outcomes").size(), 1u) << "a request was sent";
  EXPECT_EQ(attempt_status(), "failed");
  EXPECT_EQ(failures(), std::vector<std::string>{
                            "The cloud service answered with an error: This transcript is too long to write again in the cloud."});
}

TEST_F(OutcomeRewrite, FailedAnswersFailTheAttempt) {
  line("l1", 1, "Hello");
  const struct {
    FakeCloud::Reply reply;
    std::string text;
  } cases[] = {
      {{.body = R"({"outcome": "text"})"}, "The cloud service answered with an error: Unexpected answer: no outcome"},
      {{.body = "not json"}, "The cloud service answered with an error: Unexpected answer: "},
      {{.status = 500, .body = R"({"error": "boom"})"}, "The cloud service answered with an error: boom"},
  };
  for (const auto& c : cases) {
    // The reply for a route replaces the one before, so each round meets its own answer.
    service.reply("POST", "/v1/outcomes", c.reply);
    rewrite();
    EXPECT_EQ(attempt_status(), "failed");
    // back() on an empty list is undefined, so a missing event has to end the test here.
    ASSERT_FALSE(failures().empty());
    // Only the start is compared, because the case that is not JSON goes on with more detail after
    // the colon.
    EXPECT_TRUE(failures().back().starts_with(c.text)) << failures().back();
  }
  EXPECT_EQ(secrets->get("app_settings/cloud_session_token").value_or(std::nullopt), "tok") << "only a 401 signs out";
}

TEST_F(OutcomeRewrite, ARefusedTokenSignsOutAndFailsWithSignIn) {
  line("l1", 1, "Hello");
  service.reply("POST", "/v1/outcomes", {.status = 401, .body = R"({"error": "expired"})"});
  rewrite();
  // The fallback text keeps a failed read apart from a removed token: only a successful read that
  // finds nothing equals nullopt.
  EXPECT_EQ(secrets->get("app_settings/cloud_session_token").value_or(std::string("unreadable")), std::nullopt);
  EXPECT_EQ(attempt_status(), "failed");
  EXPECT_EQ(failures(), std::vector<std::string>{"Sign in to use Brisel Cloud"});
}

TEST_F(OutcomeRewrite, NothingToSendOrNowhereToSendIt) {
  line("l1", 1, "  ");
  rewrite();
  EXPECT_EQ(failures(), std::vector<std::string>{
                            "The cloud service answered with an error: There is no transcript to write an outcome from yet"});
  // The transcript is still blank here, yet the error changes to the sign-in one, so the
  // connection is checked before the lines.
  ASSERT_TRUE(secrets->remove("app_settings/cloud_session_token"));
  rewrite();
  EXPECT_EQ(failures().back(), "Brisel Cloud is not signed in.");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace outcome_rewrite_integration_test
}  // namespace
