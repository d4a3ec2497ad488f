// The system keyring as the secret store: a private D-Bus session with GNOME Keyring's secret
// service, started by the test, and the keys of the settings repository kept there.

#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "cloud/account.h"
#include "database/manager.h"
#include "database/repositories/calendar.h"
#include "database/repositories/setting.h"
#include "database/repositories/webhooks.h"
#include "support/private_keyring.h"
#include "support/fresh_process.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;

// The keyring library keeps the process's first session bus for good, so each case, which brings
// a bus of its own, runs in a process of its own.
using PrivateSession = test_support::PrivateKeyringSession;

TEST_F(PrivateSession, WithoutASecretServiceEveryCallFailsClearly) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  // A bus address that leads nowhere: no session, no secret service.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root() / "run" / "no-bus").string()).c_str(), 1);
  auto store = platform::secret_store::open();
  const auto started = std::chrono::steady_clock::now();
  const auto saved = store->set("settings/openaiApiKey", "sk-never-stored");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Could not save the key in the system keyring: ", 0), 0u) << saved.error();
  const auto read = store->get("settings/openaiApiKey");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("Could not read from the system keyring: ", 0), 0u) << read.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "a missing service fails, it does not hang";
}

// A desktop without a keyring: the bus answers, but no program owns the secret service's name and
// none can be started for it. Nothing is kept there, so every read of a secret finds none and every
// removal succeeds, for each kind of secret; a write is refused in plain words and changes nothing.
TEST_F(PrivateSession, WithoutASecretServiceOnTheBusNothingIsKeptAndNothingNeedsIt) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  start_bus_without_secret_service();
  auto store = platform::secret_store::open();
  const auto started = std::chrono::steady_clock::now();
  const auto nothing = store->get("settings/openaiApiKey");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_TRUE(store->remove("settings/openaiApiKey"));
  EXPECT_EQ(store->set("settings/openaiApiKey", "sk-never-stored"), std::unexpected(std::string(brisel_core::secrets::kNoKeyring)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  using brisel_core::database::repositories::setting::SettingsRepository;
  namespace repos = brisel_core::database::repositories;
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(root() / "db");
  ASSERT_TRUE(manager) << manager.error().display();
  auto& pool = *(*manager)->pool();
  const auto fine = [](const auto& result) { return result ? std::string("ok") : result.error().display(); };

  // The keyless endpoint of a local writer saves and reads back; one with a key is refused whole.
  brisel_core::custom_openai::CustomOpenAIConfig keyless{"http://127.0.0.1:9/v1", std::nullopt, "local-writer"};
  EXPECT_EQ(fine(SettingsRepository::save_custom_openai_config(pool, *store, keyless)), "ok");
  auto with_key = keyless;
  with_key.model = "other-writer";
  with_key.apiKey = "sk-local";
  EXPECT_EQ(fine(SettingsRepository::save_custom_openai_config(pool, *store, with_key)),
            std::string(brisel_core::secrets::kNoKeyring) + " An endpoint that needs no key works without one.");
  auto read = SettingsRepository::get_custom_openai_config(pool, *store);
  ASSERT_TRUE(read && *read) << fine(read);
  EXPECT_EQ((*read)->model, "local-writer");
  EXPECT_EQ((*read)->apiKey, std::nullopt);
  EXPECT_EQ(*SettingsRepository::get_api_key(pool, *store, "custom-openai"), std::nullopt);

  // Every other secret field: its reads find nothing, its removals succeed, its writes are refused.
  EXPECT_EQ(fine(SettingsRepository::get_api_key(pool, *store, "openai")), "ok");
  EXPECT_EQ(fine(SettingsRepository::get_transcript_api_key(pool, *store, "deepgram")), "ok");
  EXPECT_EQ(fine(SettingsRepository::get_settings(pool, *store)), "ok");
  EXPECT_EQ(fine(SettingsRepository::save_api_key(pool, *store, "claude", "sk-ant")), brisel_core::secrets::kNoKeyring);
  EXPECT_EQ(fine(repos::calendar::CalendarRepository::get_connection(pool, *store)), "ok");
  EXPECT_EQ(fine(repos::calendar::CalendarRepository::delete_connection(pool, *store)), "ok");
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    // A webhook an older version kept with its secret in the clear.
    ASSERT_TRUE((*conn)->execute("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at) "
                                 "VALUES ('w1', 'https://example.org/hook', 'whsec-old', '[]', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
  }
  auto hooks = repos::webhooks::WebhooksRepository::list(pool, *store);
  ASSERT_TRUE(hooks && hooks->size() == 1u) << fine(hooks);
  EXPECT_EQ((*hooks)[0].secret, "whsec-old") << "a secret that cannot move stays where it was";
  auto removed = repos::webhooks::WebhooksRepository::remove(pool, *store, "w1");
  EXPECT_TRUE(removed && *removed) << fine(removed);
  brisel_core::cloud::Context cloud{(*manager)->pool(), store};
  EXPECT_EQ(brisel_core::cloud::account::stored_token(cloud), std::nullopt);
  EXPECT_TRUE(brisel_core::cloud::account::clear_session(cloud)) << "signing out needs no keyring";
  (*manager)->cleanup();
}

TEST_F(PrivateSession, KeysLiveInTheKeyringAndNotInTheDatabase) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  start_bus();
  start_keyring();
  auto store = platform::secret_store::open();

  // The store itself: entries apart by name, replaced, removed.
  const std::string odd = "sk-\xc3\xa9 with spaces\nand a line break";
  ASSERT_TRUE(store->set("a", "first")) << store->set("a", "first").error();
  ASSERT_TRUE(store->set("b", odd));
  ASSERT_TRUE(store->set("a", "second"));
  EXPECT_EQ(*store->get("a"), "second");
  EXPECT_EQ(*store->get("b"), odd);
  EXPECT_EQ(*store->get("c"), std::nullopt);
  ASSERT_TRUE(store->remove("a"));
  ASSERT_TRUE(store->remove("a")) << "removing what is not there succeeds";
  // The service takes C strings: a NUL would store the value cut short, so it is refused.
  const auto cut = store->set("c", std::string("sk-before\0after", 15));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Could not save the key in the system keyring: it contains a NUL character");
  EXPECT_EQ(*store->get("a"), std::nullopt);

  // Through the settings repository, on a real database file.
  using brisel_core::database::repositories::setting::SettingsRepository;
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(root() / "db");
  ASSERT_TRUE(manager) << manager.error().display();
  auto& pool = *(*manager)->pool();
  ASSERT_TRUE(SettingsRepository::save_api_key(pool, *store, "claude", "sk-ant-integration"));
  EXPECT_EQ(*SettingsRepository::get_api_key(pool, *store, "claude"), "sk-ant-integration");
  // A second store object (as after a restart) finds the same item.
  EXPECT_EQ(*SettingsRepository::get_api_key(pool, *platform::secret_store::open(), "claude"), "sk-ant-integration");
  (*manager)->cleanup();
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(root() / "db")) {
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find("sk-ant-integration"), std::string::npos);
}

}  // namespace
