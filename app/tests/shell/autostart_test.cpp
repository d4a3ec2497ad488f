/*
 * Checks how the program's login entry is written, read back and removed, in a scratch folder of
 * the test's own. The fixture picks the folder; the tests then drive Autostart directly or through
 * its plugin, whose replies carry either a value or an error text. The state lives in the entry
 * file itself: enabling writes it, a Hidden=true line turns it off, and disabling deletes it.
 */
#include "shell/autostart.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {
using brisel_core::test_support::read_file;

namespace fs = std::filesystem;
using app_lib::shell::Autostart;

class AutostartTest : public ::testing::Test {
 protected:
  // Clears leftovers but does not create the folder, so enable() has to make the missing parents
  // itself. The process id and test name in the path keep parallel runs out of each other's
  // folder.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("brisel-autostart-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(AutostartTest, ThePluginCreatesReportsAndRemovesTheEntry) {
  auto plugin = app_lib::shell::autostart_plugin(Autostart(dir / "autostart", "/opt/brisel/bin/brisel"));
  const fs::path file = dir / "autostart" / "brisel.recorder.app.desktop";

  EXPECT_EQ(plugin->invoke("is_enabled", nlohmann::json::object(), "main"), app_lib::ipc::Reply(false));
  // Removing an entry that is not there is not an error.
  EXPECT_EQ(plugin->invoke("disable", nlohmann::json::object(), "main"), app_lib::ipc::Reply(nullptr));

  EXPECT_EQ(plugin->invoke("enable", nlohmann::json::object(), "main"), app_lib::ipc::Reply(nullptr));
  const std::string text = read_file(file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/brisel/bin/brisel\"\n"), std::string::npos);
  EXPECT_EQ(plugin->invoke("is_enabled", nlohmann::json::object(), "main"), app_lib::ipc::Reply(true));
  // Only the entry is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()), 1);

  EXPECT_EQ(plugin->invoke("disable", nlohmann::json::object(), "main"), app_lib::ipc::Reply(nullptr));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(plugin->invoke("is_enabled", nlohmann::json::object(), "main"), app_lib::ipc::Reply(false));
}

TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffCountsAsOff) {
  Autostart autostart(dir, "/usr/bin/brisel");
  ASSERT_TRUE(autostart.enable());
  // The file still exists after this, so is_enabled() has to read the entry and not just look for
  // it.
  brisel_core::test_support::append_file(*autostart.entry(), "Hidden=true\n");
  EXPECT_EQ(autostart.is_enabled(), false);
}

// One quote in the path ends up as three characters, two backslashes and the quote; the space
// needs no escape inside the quotes.
TEST_F(AutostartTest, APathWithReservedCharactersIsQuotedForTheExecLine) {
  // Quote, dollar and back-quote get a backslash, which the string value then doubles; per-cent is doubled.
  EXPECT_EQ(app_lib::shell::autostart_entry_text("/home/a b/\"x\"$`%/brisel").find("Exec=\"/home/a b/\\\\\"x\\\\\"\\\\$\\\\`%%/brisel\"\n") != std::string::npos, true);
}

TEST_F(AutostartTest, FailuresReachTheCaller) {
  // The folder can be an error instead of a path; it surfaces when enable is called, with its text
  // unchanged.
  auto none = app_lib::shell::autostart_plugin(Autostart(std::unexpected(std::string("HOME is not set")), "/usr/bin/brisel"));
  EXPECT_EQ(none->invoke("enable", nlohmann::json::object(), "main"), app_lib::ipc::fail("HOME is not set"));

  // A file where the folder should be: the entry cannot be written, whoever runs the test.
  fs::create_directories(dir);
  std::ofstream(dir / "autostart") << "not a folder";
  Autostart blocked(dir / "autostart", "/usr/bin/brisel");
  auto done = blocked.enable();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("could not create the autostart entry"), std::string::npos);
}

}  // namespace
