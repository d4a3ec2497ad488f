/*
 * Reads the language-model settings through a connection pool. The provider, model and Ollama
 * address come from a query made here and are mapped column by column, while the custom endpoint
 * and the provider keys are left to SettingsRepository, which is also handed the secret store.
 * Failures come back as DbResult errors, apart from an empty optional.
 */
#include "llm/config.h"

#include "database/repositories/setting.h"

namespace brisel_core::llm::config {

using database::DbResult;
using database::repositories::setting::SettingsRepository;

DbResult<std::optional<ModelConfig>> get_model_config(database::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // There is no ORDER BY, so which row is read is only settled while the table holds a single one.
  return (*conn)->fetch_optional<ModelConfig>("SELECT provider, model, ollamaEndpoint FROM settings LIMIT 1", {},
                                              [](const database::Row& row) -> DbResult<ModelConfig> {
                                                auto provider = row.text("provider");
                                                if (!provider) return std::unexpected(provider.error());
                                                auto model = row.text("model");
                                                if (!model) return std::unexpected(model.error());
                                                auto endpoint = row.optional_text("ollamaEndpoint");
                                                if (!endpoint) return std::unexpected(endpoint.error());
                                                // Each column was tested above because dereferencing
                                                // a std::expected that holds an error is undefined.
                                                return ModelConfig{std::move(*provider), std::move(*model), std::move(*endpoint)};
                                              });
}

DbResult<std::optional<custom_openai::CustomOpenAIConfig>> get_custom_openai_config(database::Pool& pool, secrets::SecretStore& secrets) {
  return SettingsRepository::get_custom_openai_config(pool, secrets);
}

DbResult<std::optional<std::string>> get_api_key(database::Pool& pool, secrets::SecretStore& secrets, std::string_view provider) {
  return SettingsRepository::get_api_key(pool, secrets, provider);
}

}  // namespace brisel_core::llm::config
