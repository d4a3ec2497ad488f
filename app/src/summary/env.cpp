#include "summary/env.h"

#include <nlohmann/json.hpp>

#include "meeting_markdown/meeting_markdown.h"
#include "notifications/outcome_ready.h"
#include "summary/llm_client.h"

namespace app_lib::summary::env {

void ShellHost::emit(std::string_view name, const nlohmann::json& payload) { app_->emit(name, payload); }

std::filesystem::path ShellHost::app_data_dir() const {
  // The error is dropped here; an empty path is the only sign of failure.
  auto dir = app_->app_data_dir();
  return dir ? *dir : std::filesystem::path();
}

void ShellHost::spawn_blocking(std::function<void()> work) { app_->runtime().spawn_blocking(std::move(work)); }

void ShellOutcomeHooks::outcome_written(std::shared_ptr<brisel_core::database::Pool> pool, std::string meeting_id) {
  // meeting.md first, so that the pages reacting to "outcome-written" find it rewritten.
  brisel_core::meeting_markdown::regenerate_meeting_markdown(*pool, meeting_id);
  // Through the link: the outcome's notice is not given to an application that has ended.
  (void)app_->link().spawn_blocking([pool = std::move(pool), meeting_id = std::move(meeting_id)](shell::AppHandle& app) mutable {
    notifications::outcome_ready::handle_outcome_written(app, std::move(pool), std::move(meeting_id));
  });
}

brisel_core::outcome::OutcomeEnv outcome_env(shell::AppHandle& app) {
  brisel_core::outcome::OutcomeEnv env;
  env.host = std::make_shared<ShellHost>(app);
  env.hooks = std::make_shared<ShellOutcomeHooks>(app);
  env.secrets = app.state().get<brisel_core::secrets::SecretStore>();
  // An empty folder when the shell cannot resolve it: the on-device model is then not found.
  env.builtin = std::make_shared<llm_client::ShellBuiltin>(app.app_data_dir().value_or(std::filesystem::path()));
  if (auto settings = app.state().get<brisel_core::llm::client::ChatSettings>()) env.chat_settings = *settings;
  return env;
}

}  // namespace app_lib::summary::env
