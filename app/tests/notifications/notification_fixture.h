// What the notification tests share: a command harness whose configuration folder is a scratch
// folder, the manager slot registered empty as the shell registers it, and a plugin that counts
// what it is asked to show.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "notifications/manager.h"
#include "shell/notification_plugin.h"
#include "core_support/environment_scope.h"
#include "support/command_harness.h"

namespace app_lib::notifications::test {

class CountingPlugin final : public shell::NotificationPlugin {
 public:
  std::expected<void, std::string> show(const shell::PluginNotification& n) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(n);
    if (fail_with_) return std::unexpected(*fail_with_);
    return {};
  }
  std::string permission_state() override { return "granted"; }
  bool service_ready() override {
    std::lock_guard lock(mutex_);
    return service_ready_;
  }
  void set_service_ready(bool ready) {
    std::lock_guard lock(mutex_);
    service_ready_ = ready;
  }

  std::vector<shell::PluginNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::size_t count() const { return shown().size(); }
  void fail_with(std::string reason) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(reason);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shell::PluginNotification> shown_;
  std::optional<std::string> fail_with_;
  bool service_ready_ = true;
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = harness_.root() / "xdg-config";
    config_home_.emplace("XDG_CONFIG_HOME", config_.string());
    ASSERT_TRUE(harness_.app().state().manage(slot_));
    ASSERT_TRUE(harness_.app().state().manage<shell::NotificationPlugin>(plugin_));
  }

  std::filesystem::path settings_file() const { return config_ / "brisel" / "notifications.json"; }
  std::string file_text() const {
    std::ifstream in(settings_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  nlohmann::json file_json() const { return nlohmann::json::parse(file_text()); }
  void write_file(const std::string& text) const {
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << text;
  }

  test_support::CommandHarness harness_;
  std::filesystem::path config_;
  // The process's configuration folder points into the scratch folder for this case only.
  std::optional<brisel_core::test_support::EnvironmentScope> config_home_;
  std::shared_ptr<manager::NotificationManagerSlot> slot_ = std::make_shared<manager::NotificationManagerSlot>();
  std::shared_ptr<CountingPlugin> plugin_ = std::make_shared<CountingPlugin>();
};

}  // namespace app_lib::notifications::test
