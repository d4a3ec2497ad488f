// The cloud account commands on an open database in a temporary data folder, called through the
// real command table, against a fake Brisel Cloud on 127.0.0.1. The secret store is in memory and
// can be made to refuse writes; log lines are captured from trace level on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/account.h"
#include "cloud_desktop/cloud_account.h"
#include "database/manager.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/fake_cloud.h"
#include "support/log_capture.h"

namespace app_lib::cloud_account::test {

using nlohmann::json;
using brisel_core::test_support::FakeCloud;

inline constexpr const char* kTokenEntry = "app_settings/cloud_session_token";
inline constexpr const char* kRefusedLine = "cloud: the service refused the session token, signing out on this device";

// A memory store whose writes can be refused (a locked keyring), while reads go on working.
class SwitchableSecretStore final : public brisel_core::secrets::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view name) override { return inner.get(name); }
  brisel_core::secrets::SecretResult set(std::string_view name, std::string_view value) override {
    if (refuse_writes) return std::unexpected(std::string("the keyring is locked"));
    return inner.set(name, value);
  }
  brisel_core::secrets::SecretResult remove(std::string_view name) override {
    if (refuse_writes) return std::unexpected(std::string("the keyring is locked"));
    return inner.remove(name);
  }
  brisel_core::secrets::MemorySecretStore inner;
  std::atomic<bool> refuse_writes{false};
};

// A status as the commands answer it.
inline json status_json(bool signed_in, json account, bool stale, json error, json service_url, json token_kind) {
  return json{{"signedIn", signed_in}, {"account", std::move(account)}, {"stale", stale},
              {"error", std::move(error)}, {"serviceUrl", std::move(service_url)}, {"tokenKind", std::move(token_kind)}};
}
inline json email(const std::string& address) { return json{{"email", address}}; }

class CloudApp : public ::testing::Test {
 protected:
  test_support::LogCapture log{"trace"};
  test_support::CommandHarness h;
  std::shared_ptr<SwitchableSecretStore> secrets = std::make_shared<SwitchableSecretStore>();
  FakeCloud service;
  std::string base = service.base_url();

  void SetUp() override {
    ASSERT_TRUE(h.open_database());
    ASSERT_TRUE(h.app().state().manage<brisel_core::secrets::SecretStore>(secrets));
  }

  // The answer as the pages see it: the value, or ["err", text].
  json call(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    return reply ? *reply : json{"err", reply.error()};
  }
  static json err(const std::string& text) { return json{"err", text}; }

  brisel_core::database::Pool& pool() { return *h.app().state().get<state::AppState>()->pool(); }
  brisel_core::cloud::Context context() { return *context_of(h.app()); }

  // A settings row, "(none)" when there is none.
  std::string setting(std::string_view key) { return brisel_core::settings::kv::get_setting(pool(), key).value_or("(none)"); }
  void put_setting(std::string_view key, std::string_view value) { ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), key, value)); }
  // The token entry of the secret store, "(none)" when there is none.
  std::string stored_token() { return secrets->inner.get(kTokenEntry)->value_or("(none)"); }

  // The session state as it is stored, written directly.
  void store_session(const std::string& url, const std::string& token, const std::string& kind) {
    put_setting("cloud_url", url);
    ASSERT_TRUE(secrets->inner.set(kTokenEntry, token));
    put_setting("cloud_token_kind", kind);
    put_setting("cloud_status_cache", "");
  }
  // Points the address at the fake and signs in with the e-mailed code.
  void sign_in() {
    ASSERT_TRUE(call("api_set_cloud_service_url", {{"url", base}}).is_object());
    ASSERT_EQ(call("api_cloud_email_verify", {{"email", FakeCloud::kEmail}, {"code", "123456"}})["signedIn"], true);
  }

  std::vector<std::string> logged_starting(std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
};

}  // namespace app_lib::cloud_account::test
