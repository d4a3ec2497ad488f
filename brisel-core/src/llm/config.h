// The language-model choice as the settings hold it: provider, model and Ollama address from the
// single settings row, the custom endpoint's settings, and the providers' keys from the secret
// store. Readers only; the settings commands write. No key is logged here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "custom_openai/custom_openai.h"
#include "database/db_error.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::llm::config {

struct ModelConfig {
  std::string provider;  // a stored provider name; see client::provider_from_str
  std::string model;
  std::optional<std::string> ollama_endpoint;  // absent: the default local server
};

// The first settings row's provider, model and Ollama address; nothing without a row.
database::DbResult<std::optional<ModelConfig>> get_model_config(database::Pool& pool);

// The custom endpoint's settings with their key; nothing when none are stored. Stored text that is
// not a configuration fails with "Invalid JSON in customOpenAIConfig: {}".
database::DbResult<std::optional<custom_openai::CustomOpenAIConfig>> get_custom_openai_config(database::Pool& pool,
                                                                                             secrets::SecretStore& secrets);

// A provider's key by its exact stored name ("openai", "claude", "groq", "ollama", "openrouter":
// the stored key, the empty text when none is stored; "custom-openai": the endpoint's key;
// "builtin-ai": nothing). Nothing without a settings row; other names fail with "Invalid provider: {}".
database::DbResult<std::optional<std::string>> get_api_key(database::Pool& pool, secrets::SecretStore& secrets,
                                                           std::string_view provider);

}  // namespace brisel_core::llm::config
