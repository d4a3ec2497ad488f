// The system keyring as the secret store: a private D-Bus session with GNOME Keyring's secret
// service, started by the test, and the keys of the settings repository kept there.

#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "support/private_keyring.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;

using PrivateSession = test_support::PrivateKeyringSession;

TEST_F(PrivateSession, WithoutASecretServiceEveryCallFailsClearly) {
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

TEST_F(PrivateSession, KeysLiveInTheKeyringAndNotInTheDatabase) {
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
