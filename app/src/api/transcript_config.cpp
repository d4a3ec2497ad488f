#include "api/transcript_config.h"

#include "secrets/secret_store.h"

namespace app_lib::api::api {

std::expected<TranscriptConfig, std::string> api_get_transcript_config(shell::AppHandle& app, state::AppState& state) {
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  brisel_core::secrets::MemorySecretStore empty;
  brisel_core::secrets::SecretStore& store = secrets ? *secrets : static_cast<brisel_core::secrets::SecretStore&>(empty);
  return settings_commands::get_transcript_config(*state.pool(), store);
}

}  // namespace app_lib::api::api
