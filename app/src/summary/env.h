// How a write-up reaches the desktop shell: events to every window, the data folder, the blocking
// pool for the run, and the outcome hook that rewrites meeting.md and starts the follow-up.
#pragma once

#include <memory>

#include "outcome/env.h"
#include "shell/app_handle.h"

namespace app_lib::summary::env {

class ShellHost final : public brisel_core::host::Host {
 public:
  explicit ShellHost(shell::AppHandle& app) : app_(&app) {}
  void emit(std::string_view name, const nlohmann::json& payload) override;
  std::filesystem::path app_data_dir() const override;
  void spawn_blocking(std::function<void()> work) override;

 private:
  shell::AppHandle* app_;  // the application's handle outlives every run
};

class ShellOutcomeHooks final : public brisel_core::outcome::OutcomeHooks {
 public:
  explicit ShellOutcomeHooks(shell::AppHandle& app) : app_(&app) {}
  // Rewrites meeting.md and waits for it; then starts the outcome follow-up without waiting.
  void outcome_written(std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id) override;

 private:
  shell::AppHandle* app_;
};

// The environment of a write-up started from this application. The key store is the managed one
// (absent before it is registered); model services are reached at their usual addresses unless a
// managed ChatSettings names others; the on-device model runs in the `vendrel` child.
brisel_core::outcome::OutcomeEnv outcome_env(shell::AppHandle& app);

}  // namespace app_lib::summary::env
