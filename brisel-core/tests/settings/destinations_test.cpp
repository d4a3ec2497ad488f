// Destinations as the pages see them: the view of a webhook row with its latest result, the URL
// check and the sample outcome of a destination test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "database/models/json_writer.h"
#include "database/repositories/webhooks.h"
#include "database/row_fixture.h"
#include "secrets/secret_store.h"
#include "settings/destinations.h"

namespace {
namespace destinations_test {

using namespace brisel_core::settings::destinations;
using brisel_core::database::row_test::ok;
using brisel_core::database::models::json::to_json;
using nlohmann::json;

// Here nullopt means the URL is accepted, and a text is the message to show. A readable URL with
// another scheme is told which schemes work, and one without a scheme or host is called
// unreadable.
TEST(DestinationUrl, AcceptsHttpAndHttpsOnly) {
  const std::string wrong = "Use an http:// or https:// URL";
  const std::string unreadable = "That URL doesn't look right";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://hooks.example.com/in", std::nullopt},
      {" \u00a0HTTPS://Hooks.Example.com\t\n", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://user:pw@127.0.0.1:9/p?q=1#f", std::nullopt},
      {"ftp://files.example.com/in", wrong},
      {"gopher://x.example/", wrong},
      {"mailto:ops@example.com", wrong},
      {"hooks.example.com", unreadable},
      {"hooks.example.com/in", unreadable},
      {"", unreadable},
      {"   ", unreadable},
      {"http://", unreadable},
      {"://no-scheme", unreadable},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(validate_destination_url(url), want) << "'" << url << "'";
}

// The receiver's JSON is checked as text, because parsing it would lose the byte order of the keys
// that this test is about.
TEST(SampleOutcome, HasTheSampleMembersInByteOrder) {
  const std::string without = sample_outcome_payload(false, "9.8.7");
  // The fraction of a second may be absent or have three, six or nine digits. Its parentheses form
  // a capture group, which matters for the group numbers below.
  const auto time = std::string(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // The raw strings end with an opening parenthesis and the next ones start with the closing one,
  // so each time stamp is captured. Group 1 is sentAt, group 2 its fraction and group 3 startedAt.
  const std::regex shape(
      R"x(\{"device":\{"appVersion":"9\.8\.7","model":"sample"\},)x"
      R"x("outcome":\{"actions":\["This is a sample action\."\],"decisions":\["This is a sample decision\."\],"notes":\[\],)x"
      R"x("summary":"A sample outcome from Brisel\. No real session was sent\."\},)x"
      R"x("sentAt":"()x" + time + R"x()",)x"
      R"x("session":\{"duration":2880\.0,"id":"sample","languages":\["da","en"\],"startedAt":"()x" + time +
      R"x()","tag":null,"title":"Sample session"\},"test":true\})x");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(without, m, shape)) << without;
  // Both time stamps must come from the same reading of the clock, or they could differ in the
  // fraction.
  EXPECT_EQ(m[1].str(), m[3].str());

  const std::string with = sample_outcome_payload(true, "9.8.7");
  // The transcript sorts after "test", so it is the last member, and this text includes the brace
  // that closes the whole document.
  const std::string line = R"(,"transcript":[{"edited":false,"speaker":"Speaker A","t":0.0,"text":"This is a sample line."}]})";
  // The sizes are unsigned, so the subtraction below would wrap around if the payload were shorter
  // than the expected ending.
  ASSERT_GT(with.size(), line.size());
  EXPECT_EQ(with.substr(with.size() - line.size()), line);
  // Cutting the transcript off and closing the document again must give the same shape as the
  // payload without one.
  EXPECT_TRUE(std::regex_match(with.substr(0, with.size() - line.size()) + "}", shape));
}

// The name is not set on this row, so the view shows the URL in its place. A pending delivery is
// not ok even though it has an attempt and a response, and its time is written with Z and
// milliseconds.
TEST(DestinationView, JsonKeysAndValues) {
  brisel_core::database::models::Webhook row;
  row.id = "webhook-1";
  row.url = "https://x.example/in";
  row.payload_mode = "full_content";
  row.send_consent = true;
  row.enabled = true;
  row.auto_tag = "Sales";
  brisel_core::database::models::WebhookDelivery pending;
  pending.status = "pending";
  pending.attempt_count = 2;
  pending.max_attempts = 48;
  pending.response_status_code = 503;
  pending.last_error = "HTTP 503";
  pending.updated_at = *brisel_core::database::parse_rfc3339("2026-07-20T10:00:00.250+00:00");
  EXPECT_EQ(to_json(to_destination(row, &pending)),
            R"({"id":"webhook-1","name":"https://x.example/in","url":"https://x.example/in","send_transcript":true,)"
            R"("send_consent":true,"auto_tag":"Sales","enabled":true,"last_result":{"ok":false,"status":"pending",)"
            R"("response_status_code":503,"last_error":"HTTP 503","attempt_count":2,"max_attempts":48,)"
            R"("at":"2026-07-20T10:00:00.250Z"}})");

  // An empty name stays empty; any mode but the exact "full_content" sends no transcript.
  for (const char* mode : {"metadata_only", "Full_Content", ""}) {
    row.payload_mode = mode;
    row.name = "";
    row.auto_tag.reset();
    // Without a delivery the pointer is null, and last_result is written as null rather than left
    // out.
    const auto view = to_destination(row, nullptr);
    EXPECT_EQ(view.name, "");
    EXPECT_FALSE(view.send_transcript) << mode;
    EXPECT_EQ(json::parse(to_json(view))["last_result"], nullptr);
    EXPECT_EQ(json::parse(to_json(view))["auto_tag"], nullptr);
  }

  // A refusal has a status code and may have a detail from the response, while a failed connection
  // has only an error. Both write the full set of keys, with null for what is absent.
  DestinationTestResult refused{false, 401, "Unauthorized", 12, std::nullopt, "Bad signature"};
  EXPECT_EQ(to_json(refused),
            R"({"ok":false,"status_code":401,"status_text":"Unauthorized","elapsed_ms":12,"error":null,"detail":"Bad signature"})");
  DestinationTestResult unreachable{false, std::nullopt, std::nullopt, 3, "Couldn't connect to server", std::nullopt};
  EXPECT_EQ(to_json(unreachable),
            R"({"ok":false,"status_code":null,"status_text":null,"elapsed_ms":3,"error":"Couldn't connect to server","detail":null})");
}

class DestinationList : public brisel_core::database::row_test::RowFixture {
 protected:
  // The id is built from the creation time, so two destinations in one test need different times.
  // A null name is stored as NULL, which is not the same as an empty one.
  std::string add_hook(const char* name, const char* created) {
    const auto id = std::string("webhook-") + created;
    run("INSERT INTO webhooks (id, url, secret, event_types, payload_mode, name, created_at, updated_at) "
        "VALUES (?, 'https://x.example/in', '', '[]', 'metadata_only', ?, ?, ?)",
        {id, name == nullptr ? brisel_core::database::Value(nullptr) : brisel_core::database::Value(name),
         std::string(created), std::string(created)});
    return id;
  }
  // Creation and update times are separate arguments so that a test can set them against each
  // other. The number of attempts decides whether a delivery counts as a result at all.
  void add_delivery(const std::string& hook, const char* id, const char* event, const char* status, int attempts,
                    const char* created, const char* updated) {
    run("INSERT INTO webhook_deliveries (id, webhook_id, event_type, payload, payload_mode, status, attempt_count, "
        "max_attempts, created_at, updated_at) VALUES (?, ?, ?, '{}', 'metadata_only', ?, ?, 48, ?, ?)",
        {std::string(id), hook, std::string(event), std::string(status), std::int64_t{attempts}, std::string(created),
         std::string(updated)});
  }
  brisel_core::secrets::MemorySecretStore secrets;
};

// The destinations are added oldest first and must come back in the opposite order. Each carries
// the delivery that was updated last, leaving out those never attempted and test pings.
TEST_F(DestinationList, NewestFirstEachWithItsLatestAttemptedDelivery) {
  const auto unnamed = add_hook(nullptr, "2026-07-20T10:00:00+00:00");
  const auto pings = add_hook("Pings only", "2026-07-20T11:00:00+00:00");
  const auto retrying = add_hook("Retrying", "2026-07-20T12:00:00+00:00");
  const auto later = add_hook("Later wins", "2026-07-20T13:00:00+00:00");
  // With no attempt made there is nothing to report yet, so this destination has no result.
  add_delivery(unnamed, "d-never", "outcome.created", "pending", 0, "2026-07-21T10:00:00+00:00", "2026-07-21T10:00:00+00:00");
  // This delivery succeeded, but it is a test ping and must not pass for the result of a real one.
  add_delivery(pings, "d-ping", "test.ping", "success", 1, "2026-07-21T10:00:00+00:00", "2026-07-21T10:00:00+00:00");
  add_delivery(retrying, "d-ok", "outcome.created", "success", 1, "2026-07-21T09:00:00+00:00", "2026-07-21T09:00:00+00:00");
  // The retry was updated an hour after the success, so the destination shows pending and not ok.
  add_delivery(retrying, "d-retry", "outcome.updated", "pending", 1, "2026-07-21T10:00:00+00:00", "2026-07-21T10:00:01+00:00");
  // Created first but updated last: the later update is the result.
  add_delivery(later, "d-old", "outcome.created", "success", 3, "2026-07-21T08:00:00+00:00", "2026-07-21T11:00:00.500+00:00");
  // Created after d-old but updated at 10:30, before its 11:00:00.500, so this failure must not be
  // the one shown.
  add_delivery(later, "d-new", "outcome.updated", "failed", 48, "2026-07-21T09:00:00+00:00", "2026-07-21T10:30:00+00:00");

  const auto list = list_destinations(pool(), secrets);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, later);
  ASSERT_TRUE((*list)[0].last_result);
  EXPECT_TRUE((*list)[0].last_result->ok);
  EXPECT_EQ((*list)[0].last_result->attempt_count, 3);
  // The time is that of the update, which tells the two deliveries apart and shows that the half
  // second is kept.
  EXPECT_EQ(brisel_core::database::to_json_text((*list)[0].last_result->at), "2026-07-21T11:00:00.500Z");

  EXPECT_EQ((*list)[1].id, retrying);
  ASSERT_TRUE((*list)[1].last_result);
  EXPECT_FALSE((*list)[1].last_result->ok);
  EXPECT_EQ((*list)[1].last_result->status, "pending");
  EXPECT_EQ((*list)[1].last_result->attempt_count, 1);

  EXPECT_EQ((*list)[2].name, "Pings only");
  EXPECT_FALSE((*list)[2].last_result);
  EXPECT_EQ((*list)[3].name, "https://x.example/in");
  EXPECT_FALSE((*list)[3].last_result);
}

TEST_F(DestinationList, AFailedReadNamesTheStep) {
  // The webhooks table is still there, so the destinations themselves can be read and the error
  // has to name the second step.
  exec("DROP TABLE webhook_deliveries");
  const auto list = list_destinations(pool(), secrets);
  ASSERT_FALSE(list);
  // A result of 0 from rfind with start position 0 means that the message begins with this prefix.
  EXPECT_EQ(list.error().rfind("Failed to load delivery results: ", 0), 0u) << list.error();
}

}  // namespace destinations_test
}  // namespace
