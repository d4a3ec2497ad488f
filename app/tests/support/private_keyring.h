// A home, a runtime folder and a session bus of the test's own, with GNOME Keyring's secret service
// on it when the test starts one; the process's environment points at them, so the keyring library
// finds this bus and nothing of the machine's.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/command_harness.h"

namespace app_lib::test_support {

class PrivateKeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's environment is this test's until its end; the next test finds it as before.
    for (const char* name : kPointed) {
      const char* value = std::getenv(name);
      before_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    root_ = scratch_folder("keyring");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "run");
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
    std::filesystem::remove_all(root_, ec);
    for (const auto& [name, value] : before_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

  // Starts a session bus and points this process at it.
  void start_bus() { start_bus_with("--session"); }

  // Starts a session bus that has no secret service and can start none, as on a desktop without
  // a keyring, and points this process at it.
  void start_bus_without_secret_service() {
    const auto config = root_ / "bus.conf";
    FILE* out = std::fopen(config.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out,
                 // In /tmp: a socket's path is short, shorter than the test's folder may be.
                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    std::fclose(out);
    start_bus_with("--config-file=" + config.string());
  }

  void start_bus_with(const std::string& config) {
    const std::string printed = output_of("dbus-daemon " + config + " --fork --print-address=1 --print-pid=1");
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

  const std::filesystem::path& root() const { return root_; }

 private:
  // Runs `command` through the shell and returns what it printed.
  static std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
  }

  static constexpr const char* kPointed[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

  std::filesystem::path root_;
  pid_t bus_pid_ = -1;
  std::vector<std::pair<const char*, std::optional<std::string>>> before_;
};

}  // namespace app_lib::test_support
