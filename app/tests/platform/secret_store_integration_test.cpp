// The system keyring as the secret store: a private D-Bus session with GNOME Keyring's secret
// service, started by the test, and the keys of the settings repository kept there.

#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "support/command_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;

// Runs `command` through the shell and returns what it printed.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

// A home, a runtime folder and a session bus of the test's own; the process's environment points
// at them, so the keyring library finds this bus and nothing of the machine's.
class PrivateSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::scratch_folder("keyring");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home" / "data").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts a session bus and points this process at it.
  void start_bus() {
    const std::string printed = output_of("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto newline = printed.find('\n');
    ASSERT_NE(newline, std::string::npos) << "dbus-daemon did not start: " << printed;
    const std::string address = printed.substr(0, newline);
    bus_pid_ = std::stoi(printed.substr(newline + 1));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  // Starts the keyring's secret service on the bus; a password creates and unlocks the login
  // collection (with an empty one there would be no collection to store in).
  void start_keyring() {
    // It returns once the daemon serves the collection.
    const int status = std::system("printf 'pw\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    ASSERT_EQ(status, 0) << "gnome-keyring-daemon did not start";
  }

  fs::path root_;
  pid_t bus_pid_ = -1;
};

TEST_F(PrivateSession, WithoutASecretServiceEveryCallFailsClearly) {
  // A bus address that leads nowhere: no session, no secret service.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "run" / "no-bus").string()).c_str(), 1);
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
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(root_ / "db");
  ASSERT_TRUE(manager) << manager.error().display();
  auto& pool = *(*manager)->pool();
  ASSERT_TRUE(SettingsRepository::save_api_key(pool, *store, "claude", "sk-ant-integration"));
  EXPECT_EQ(*SettingsRepository::get_api_key(pool, *store, "claude"), "sk-ant-integration");
  // A second store object (as after a restart) finds the same item.
  EXPECT_EQ(*SettingsRepository::get_api_key(pool, *platform::secret_store::open(), "claude"), "sk-ant-integration");
  (*manager)->cleanup();
  std::string bytes;
  for (const auto& entry : fs::directory_iterator(root_ / "db")) {
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find("sk-ant-integration"), std::string::npos);
}

}  // namespace
