// The records that cross the wire or sit in the settings: the account answer, the status cache, the
// mapping of failure answers, the stored processing choice, and the empty seams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/processing.h"
#include "cloud/seams.h"

namespace {

namespace account = brisel_core::cloud::account;
namespace client = brisel_core::cloud::client;
namespace processing = brisel_core::cloud::processing;
using account::CloudStatus;
using processing::CloudError;
using processing::ProcessOn;

brisel_core::http::Response answer(int status, std::string body = {}) {
  brisel_core::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(CloudWire, FailureAnswersThatTheDisplayTextDoesNotTellApart) {
  // The update kind carries the version only when the body gives it as a text; the page sees the
  // same words either way.
  EXPECT_EQ(client::fail(answer(426, R"({"minVersion":"2.1.0"})")), CloudError::upgrade("2.1.0"));
  EXPECT_EQ(client::fail(answer(426, R"({"minVersion":5})")), CloudError::upgrade(std::nullopt));
  EXPECT_EQ(CloudError::upgrade("2.1.0").display(), "Update Brisel to keep using Cloud");
  // A 401 is the sign-in kind whatever the body says.
  EXPECT_EQ(client::fail(answer(401, R"({"error":"token expired","code":"capacity"})")), CloudError::sign_in());
  EXPECT_EQ(client::fail(answer(403)), CloudError::service("HTTP 403"));
}

TEST(CloudWire, StatusRecordReadsStrictlyAndWritesItsMembersInOrder) {
  CloudStatus status = account::status_from(account::Me{account::MeAccount{"a@b.test"}});
  EXPECT_EQ(status.to_json_text(), R"({"signedIn":true,"account":{"email":"a@b.test"},"stale":false,"error":null,"serviceUrl":null,"tokenKind":null})");
  EXPECT_EQ(CloudStatus::from_json_text(status.to_json_text()), status);
  EXPECT_EQ(CloudStatus::from_json_text("{}"), CloudStatus{});

  for (const char* broken : {R"({"signedIn":true,"signedIn":false})", R"({"signedIn":true} x)", R"({"stale":null})",
                             R"({"account":{"email":1}})", "[]", ""}) {
    EXPECT_FALSE(CloudStatus::from_json_text(broken)) << broken;
  }
  EXPECT_EQ(CloudStatus::from_json_text(R"({"error":"a","error":"b"})").error(), "duplicate field `error`");
}

TEST(CloudWire, AccountAnswerWithoutAnAccountStillShowsAnAccountWithoutEmail) {
  for (const char* body : {"{}", R"({"account":null})", R"({"account":{}})", R"({"account":{"email":null},"plan":"pro"})"}) {
    auto me = account::Me::read(body);
    ASSERT_TRUE(me) << body << ": " << me.error();
    EXPECT_EQ(account::status_from(*me).account, account::Account{std::nullopt}) << body;
  }
  for (const char* body : {R"({"account":{"email":5}})", R"({"account":"a@b"})", R"({"account":null,"account":null})", "[]", "{} {}"}) {
    EXPECT_FALSE(account::Me::read(body)) << body;
  }
}

TEST(CloudWire, StoredProcessingChoiceAndItsArgument) {
  EXPECT_EQ(processing::parse_process_on(" cloud "), ProcessOn::Cloud);
  for (auto stored : {std::optional<std::string>("Cloud"), std::optional<std::string>("CLOUD"), std::optional<std::string>(""),
                      std::optional<std::string>("device"), std::optional<std::string>()}) {
    EXPECT_EQ(processing::parse_process_on(stored), ProcessOn::Device) << stored.value_or("(none)");
  }
  EXPECT_EQ(nlohmann::json(processing::ProcessOnSetting{ProcessOn::Cloud, ProcessOn::Device, false}),
            nlohmann::json::parse(R"({"chosen":"cloud","effective":"device","available":false})"));
  EXPECT_EQ(nlohmann::json("cloud").get<ProcessOn>(), ProcessOn::Cloud);
  EXPECT_THROW((void)nlohmann::json(" cloud").get<ProcessOn>(), nlohmann::json::exception);
}

TEST(CloudWire, EmptySeamsAnswerTheirDefaults) {
  namespace seams = brisel_core::cloud::seams;
  EXPECT_EQ(seams::language_preference(), std::nullopt);
  EXPECT_EQ(seams::push_token(), std::nullopt);
  EXPECT_EQ(seams::upload_transport(), nullptr);
  EXPECT_EQ(seams::background_uploads(), nullptr);
  seams::set_language_preference([] { return std::optional<std::string>("da"); });
  EXPECT_EQ(seams::language_preference(), "da");
  // Taken out again: the seams are the process's, and the next test finds none.
  seams::set_language_preference({});
  EXPECT_EQ(seams::language_preference(), std::nullopt);
}

}  // namespace
