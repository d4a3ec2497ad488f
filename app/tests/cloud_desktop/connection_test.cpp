// The stored connection (address and token), where meetings are processed, and the gate that
// hands every cloud feature a client or nothing.
#include "audio/recording/recording_commands.h"
#include "cloud/run.h"
#include "cloud_desktop/cloud_fixture.h"

namespace app_lib::cloud_account::test {
namespace {

// Both commands that take an address, api_set_cloud_service_url and api_set_cloud_connection, must
// refuse with these same words.
const std::string kAddressRefusal = "The service address must start with https:// (http:// is only allowed for localhost).";

// A bare 401 to hand straight to a client's fail(), so the refused-token rule runs without a
// request to the service.
brisel_core::http::Response refused() {
  brisel_core::http::Response answer;
  answer.status = 401;
  return answer;
}

// A session belongs to the address it was made at. Setting the address therefore compares the
// cleaned form with the stored one, and only a real change ends the session.
TEST_F(CloudApp, TheSessionFollowsTheAddress) {
  sign_in();
  // The arguments follow the fields of the status answer: signedIn, account, stale, error,
  // serviceUrl, tokenKind.
  const json session = status_json(true, email(FakeCloud::kEmail), false, nullptr, base, "session");
  // The same address however it is typed keeps the session.
  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", "  " + base + "///  "}}), session);
  // Outer blanks and then the trailing slashes are dropped, so the base typed with "///" and
  // spaces is stored as the plain base and counts as no change.
  EXPECT_EQ(setting("cloud_url"), base);
  EXPECT_EQ(stored_token(), FakeCloud::kSessionToken);

  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", "http://example.com"}}), err(kAddressRefusal));
  EXPECT_EQ(setting("cloud_url"), base) << "a refused address changes nothing";

  // Another address signs out.
  FakeCloud other;
  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", other.base_url()}}), status_json(false, nullptr, false, nullptr, other.base_url(), nullptr));
  // "(none)" stands for an entry that does not exist, "" for a row that is there but empty.
  // Signing out removes the token from the secret store but only empties the settings rows.
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_EQ(setting("cloud_status_cache"), "");
  EXPECT_TRUE(other.requests().empty()) << "the old token never went to the new address";

  // A blank address removes it, and the session with it.
  sign_in();
  // Three blanks trim to nothing, which is accepted as a removal instead of being refused as a bad
  // address. The status then reports a null serviceUrl.
  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", "   "}}), status_json(false, nullptr, false, nullptr, nullptr, nullptr));
  EXPECT_EQ(setting("cloud_url"), "");
  EXPECT_EQ(stored_token(), "(none)");
}

// The old token has to be gone before the new address is written. In the other order, a failure in
// between would leave a session token paired with an address it was not issued for, and the next
// request would send it there.
TEST_F(CloudApp, AnAddressIsNeverChangedUnderATokenThatCouldNotBeCleared) {
  sign_in();
  FakeCloud other;
  secrets->refuse_writes = true;
  EXPECT_EQ(call("api_set_cloud_service_url", {{"url", other.base_url()}}), err("the keyring is locked"));
  // Bringing a token of its own does not help: the command fails as a whole, and neither the new
  // address nor the kind "static" is stored.
  EXPECT_EQ(call("api_set_cloud_connection", {{"url", other.base_url()}, {"token", "shared"}}), err("the keyring is locked"));
  EXPECT_EQ(setting("cloud_url"), base);
  EXPECT_EQ(stored_token(), FakeCloud::kSessionToken);
  EXPECT_EQ(setting("cloud_token_kind"), "session");
  secrets->refuse_writes = false;
  // With the store working again, the session goes on at the old address as if nothing had been
  // tried.
  EXPECT_EQ(call("api_cloud_status")["serviceUrl"], base);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(CloudApp, ASharedKeyConnectsAtOnceAndClearingForgetsEverything) {
  // Both arguments are bad here, and the answer names the address, which shows the order of the
  // checks.
  EXPECT_EQ(call("api_set_cloud_connection", {{"url", "http://example.com"}, {"token", "  "}}), err(kAddressRefusal)) << "the address is checked first";
  // A token of blanks and tabs trims to nothing. It is refused before the valid address is
  // written, as the next line shows.
  EXPECT_EQ(call("api_set_cloud_connection", {{"url", base}, {"token", " \t "}}), err("The token is empty"));
  EXPECT_EQ(setting("cloud_url"), "(none)");

  // A status left from an earlier account. It must be emptied on connecting, because a later
  // failed status request would otherwise show that account next to the shared key.
  put_setting("cloud_status_cache", R"({"signedIn":true})");
  EXPECT_EQ(call("api_set_cloud_connection", {{"url", base + "/"}, {"token", "  shared-key  "}}), json(nullptr));
  EXPECT_EQ(setting("cloud_url"), base);
  EXPECT_EQ(stored_token(), "shared-key");
  EXPECT_EQ(setting("cloud_token_kind"), "static");
  EXPECT_EQ(setting("cloud_status_cache"), "");
  EXPECT_TRUE(brisel_core::cloud::run::is_configured(context()));

  EXPECT_EQ(call("api_clear_cloud_connection"), json(nullptr));
  EXPECT_EQ(setting("cloud_url"), "");
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_FALSE(brisel_core::cloud::run::is_configured(context()));
  // Clearing the connection leaves processing on the device, with the cloud not on offer.
  EXPECT_EQ(call("api_get_process_on"), json({{"chosen", "device"}, {"effective", "device"}, {"available", false}}));
  EXPECT_TRUE(service.requests().empty()) << "nothing of this is sent";
}

TEST_F(CloudApp, WhereMeetingsAreProcessed) {
  // "chosen" is the stored wish and "effective" is where a meeting would be processed now. The
  // cloud is effective only when it is both chosen and available.
  auto place = [](const char* chosen, const char* effective, bool available) {
    return json{{"chosen", chosen}, {"effective", effective}, {"available", available}};
  };
  EXPECT_EQ(call("api_get_process_on"), place("device", "device", false));
  // Without a connection the choice is refused and not stored, so the row still does not exist
  // afterwards.
  EXPECT_EQ(call("api_set_process_on", {{"mode", "cloud"}}), err("Cloud processing is not available yet."));
  EXPECT_EQ(setting("process_on"), "(none)");
  const json wrong = call("api_set_process_on", {{"mode", "Cloud"}});
  // A failed command answers with an array whose second element is the text. The mode must match
  // exactly, so a capital letter makes it an unknown variant.
  ASSERT_TRUE(wrong.is_array());
  EXPECT_NE(wrong[1].get<std::string>().find("unknown variant `Cloud`, expected `device` or `cloud`"), std::string::npos) << wrong;
  EXPECT_EQ(call("api_set_process_on", {{"mode", "device"}}), place("device", "device", false));

  // The stored word is read trimmed, letter case counts; an address alone is no connection.
  put_setting("cloud_url", base);
  put_setting("process_on", " cloud ");
  EXPECT_EQ(call("api_get_process_on"), place("cloud", "device", false));
  // A stored word that is not recognised reads as the device, without an error.
  put_setting("process_on", "Cloud");
  EXPECT_EQ(call("api_get_process_on"), place("device", "device", false));

  sign_in();
  EXPECT_EQ(call("api_set_process_on", {{"mode", "cloud"}}), place("cloud", "cloud", true));
  EXPECT_EQ(setting("process_on"), "cloud");
  ASSERT_EQ(call("api_cloud_sign_out"), json(nullptr));
  EXPECT_EQ(call("api_get_process_on"), place("cloud", "device", false)) << "the choice stays; the place follows the connection";
}

TEST_F(CloudApp, TheGateHandsOutAClientOnlyWhileTheCloudProcesses) {
  // Asked anew after each change, since the gate answers from the stored choice and connection of
  // that moment.
  auto gate = [&] { return brisel_core::cloud::run::processor_if_cloud(context()); };
  // The recording start decides through its own default seam. It is checked beside the gate so
  // that a recording and the processing after it agree on the place.
  const auto recording_in_cloud = [&] { return audio::recording_commands::StartSeams::defaults().cloud_recording_mode(h.app()); };

  ASSERT_EQ(call("api_set_cloud_connection", {{"url", base + "//"}, {"token", "shared"}}), json(nullptr));
  EXPECT_EQ(gate(), nullptr) << "the choice is still the device";
  EXPECT_FALSE(recording_in_cloud());
  ASSERT_EQ(call("api_set_process_on", {{"mode", "cloud"}})["effective"], "cloud");

  auto shared = gate();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->base_address(), base);
  EXPECT_EQ(shared->token(), "shared");
  EXPECT_TRUE(shared->has_static_token());
  EXPECT_EQ(shared->transport(), nullptr) << "no transport is installed: the standard one";
  EXPECT_TRUE(recording_in_cloud());
  // Its guard keeps a shared key through a refusal.
  EXPECT_EQ(shared->fail(refused()), brisel_core::cloud::processing::CloudError::sign_in());
  EXPECT_EQ(stored_token(), "shared");

  // The session replaces the shared key while the choice of the cloud stays, so the gate opens
  // without setting the mode again.
  sign_in();
  auto session = gate();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->has_static_token());
  EXPECT_EQ(session->token(), FakeCloud::kSessionToken);
  // ... and forgets a session token the service refuses; the gate then closes.
  EXPECT_EQ(session->fail(refused()), brisel_core::cloud::processing::CloudError::sign_in());
  EXPECT_EQ(stored_token(), "(none)");
  EXPECT_EQ(setting("cloud_token_kind"), "");
  EXPECT_EQ(gate(), nullptr);
  EXPECT_FALSE(recording_in_cloud());
  EXPECT_EQ(call("api_get_process_on"), json({{"chosen", "cloud"}, {"effective", "device"}, {"available", false}}));
}

// The move happens when the token is read. The row may be emptied only after the secret store has
// taken the token, otherwise a locked store would lose the session.
TEST_F(CloudApp, ATokenAnOlderDatabaseKeptInItsRowMovesIntoTheSecretStore) {
  put_setting("cloud_url", base);
  put_setting("cloud_token_kind", "session");
  put_setting("cloud_session_token", "legacy-token");

  // While the store cannot take it, the row keeps it and it still works.
  secrets->refuse_writes = true;
  // The token is taken from the row for this request, and the failed move does not show in the
  // status.
  EXPECT_EQ(call("api_cloud_status")["signedIn"], true);
  EXPECT_EQ(setting("cloud_session_token"), "legacy-token");
  EXPECT_EQ(stored_token(), "(none)");

  secrets->refuse_writes = false;
  EXPECT_EQ(call("api_cloud_status"), status_json(true, email(FakeCloud::kEmail), false, nullptr, base, "session"));
  EXPECT_EQ(service.requests_to("GET", "/v1/me").back().header("Authorization"), "Bearer legacy-token");
  EXPECT_EQ(stored_token(), "legacy-token");
  EXPECT_EQ(setting("cloud_session_token"), "") << "emptied once the store holds it";

  // A sign-in over an old row that was never read leaves no copy of either token in the row.
  put_setting("cloud_session_token", "older-token");
  // Takes the token out of the secret store, so that the old row is the only place that still
  // holds one when the sign-in begins.
  ASSERT_TRUE(secrets->inner.remove(kTokenEntry));
  ASSERT_EQ(call("api_cloud_email_verify", {{"email", FakeCloud::kEmail}, {"code", "123456"}})["signedIn"], true);
  EXPECT_EQ(stored_token(), FakeCloud::kSessionToken);
  EXPECT_EQ(setting("cloud_session_token"), "");
}

}  // namespace
}  // namespace app_lib::cloud_account::test
