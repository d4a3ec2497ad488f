// The session token of a sign-in kept by the system keyring (GNOME Keyring on a private D-Bus
// session): after a whole sign-in, neither the log nor any file of the data folder holds it.
#include <fstream>
#include <iterator>

#include "cloud/account.h"
#include "cloud/run.h"
#include "cloud_desktop/cloud_account.h"
#include "database/manager.h"
#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/fake_cloud.h"
#include "support/files.h"
#include "support/private_keyring.h"
#include "support/fresh_process.h"

namespace app_lib::cloud_account::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brisel_core::test_support::FakeCloud;

using brisel_core::test_support::read_file;

// The files under `folder` that hold `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// The keyring library keeps the process's first session bus for good, so the case, which brings
// a bus of its own, runs in a process of its own.
using CloudKeyring = test_support::PrivateKeyringSession;

TEST_F(CloudKeyring, ASignedInTokenIsInTheKeyringAndInNoFileOrLogLine) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  start_bus();
  start_keyring();
  const fs::path log_file = root() / "logs" / "brisel.log";
  brisel_core::log::init("trace");
  ASSERT_TRUE(brisel_core::log::add_file(log_file, 16u * 1024 * 1024));

  const std::string token = "tok-KEYRING-5e1f0c9a77d2";
  FakeCloud service;
  service.reply("POST", "/v1/auth/email/verify", {.body = json{{"token", token}}.dump()});
  {
    test_support::CommandHarness h;
    auto db = h.open_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(h.app().state().manage<brisel_core::secrets::SecretStore>(platform::secret_store::open()));

    ASSERT_TRUE(h.call("api_set_cloud_service_url", {{"url", service.base_url()}}));
    ASSERT_TRUE(h.call("api_cloud_email_start", {{"email", FakeCloud::kEmail}}));
    auto signed_in = h.call("api_cloud_email_verify", {{"email", FakeCloud::kEmail}, {"code", "424242"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ((*signed_in)["signedIn"], true);
    EXPECT_EQ((*signed_in)["tokenKind"], "session");
    EXPECT_EQ(service.requests_to("GET", "/v1/me").back().header("Authorization"), "Bearer " + token);
    ASSERT_TRUE(h.call("api_set_process_on", {{"mode", "cloud"}}));

    // Another store object, as after a restart, finds the item; the settings table has no row.
    EXPECT_EQ(*platform::secret_store::open()->get("app_settings/cloud_session_token"), token);
    EXPECT_EQ(brisel_core::settings::kv::get_setting(*db->pool(), "cloud_session_token"), std::nullopt);
    auto gate = brisel_core::cloud::run::processor_if_cloud(*context_of(h.app()));
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->token(), token);

    db->cleanup();
    EXPECT_FALSE(files_holding(h.root(), FakeCloud::kEmail).empty()) << "the cached account is found where the token is not";
    EXPECT_EQ(files_holding(h.root(), token), std::vector<std::string>{}) << "the database, its journal and every other file";
  }
  const std::string logged = read_file(log_file);
  EXPECT_NE(logged.find("cloud: GET /v1/me answered 200"), std::string::npos) << "the requests are in the log file";
  EXPECT_EQ(logged.find(token), std::string::npos);
}

}  // namespace
}  // namespace app_lib::cloud_account::test
