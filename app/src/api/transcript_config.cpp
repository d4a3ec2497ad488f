#include "api/transcript_config.h"

#include "database/repositories/setting.h"
#include "log/log.h"
#include "secrets/secret_store.h"

namespace app_lib::api::api {

namespace {
constexpr auto kTarget = "app_lib::api::api";
using brisel_core::database::repositories::setting::SettingsRepository;
}  // namespace

std::expected<TranscriptConfig, std::string> api_get_transcript_config(shell::AppHandle& app, state::AppState& state) {
  brisel_core::log::info(kTarget, "api_get_transcript_config called (native)");
  auto pool = state.pool();
  auto row = [&]() -> brisel_core::database::DbResult<std::optional<brisel_core::database::models::TranscriptSetting>> {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->fetch_optional<brisel_core::database::models::TranscriptSetting>("SELECT * FROM transcript_settings LIMIT 1", {},
                                                                                      brisel_core::database::models::TranscriptSetting::from_row);
  }();
  if (!row) {
    brisel_core::log::error(kTarget, "Failed to get transcript config: {}", row.error().display());
    return std::unexpected(row.error().display());
  }
  if (!*row) {
    brisel_core::log::info(kTarget, "No transcript config found, returning default.");
    return TranscriptConfig{"parakeet", "parakeet-tdt-0.6b-v3-int8", std::nullopt};
  }
  const auto& setting = **row;
  brisel_core::log::info(kTarget, "Found transcript config: provider={}, model={}", setting.provider, setting.model);
  // Without a registered secret store there is no key to find.
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  brisel_core::secrets::MemorySecretStore empty;
  brisel_core::secrets::SecretStore& store = secrets ? *secrets : static_cast<brisel_core::secrets::SecretStore&>(empty);
  auto key = SettingsRepository::get_transcript_api_key(*pool, store, setting.provider);
  if (!key) {
    brisel_core::log::error(kTarget, "Failed to get transcript API key for provider {}: {}", setting.provider, key.error().display());
    return std::unexpected(key.error().display());
  }
  brisel_core::log::info(kTarget, "Successfully retrieved transcript config and API key.");
  return TranscriptConfig{setting.provider, setting.model, *key};
}

}  // namespace app_lib::api::api
