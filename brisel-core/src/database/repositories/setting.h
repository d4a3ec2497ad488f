// The single rows of `settings` (language model) and `transcript_settings` (transcription), with
// the providers' keys and the custom endpoint's key kept in the secret store. Nothing here logs a
// key. A missing settings row is reported as nothing: callers apply their own defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "custom_openai/custom_openai.h"
#include "database/models/setting.h"
#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::database::repositories::setting {

using custom_openai::CustomOpenAIConfig;
using secrets::SecretStore;

// Stateless; each method borrows one connection from the pool for the call only.
struct SettingsRepository {
  // The key of a summary provider: "openai", "claude", "groq", "ollama", "openrouter" (exactly)
  // give their key, the empty text when the row holds none, nothing when there is no row;
  // "builtin-ai" gives nothing without reading; "custom-openai" gives the custom endpoint's key.
  // Other names fail with "Invalid provider: {}".
  static DbResult<std::optional<std::string>> get_api_key(Pool& pool, SecretStore& secrets, std::string_view provider);

  // The key of a transcription provider: "localWhisper", "deepgram", "elevenLabs", "groq",
  // "openai" as get_api_key; "parakeet" and "tolmar" give nothing without reading; other names
  // fail with "Invalid provider: {}".
  static DbResult<std::optional<std::string>> get_transcript_api_key(Pool& pool, SecretStore& secrets, std::string_view provider);

  // The custom endpoint's configuration with its key, or nothing when none is stored. Stored text
  // that is not a configuration fails with "Invalid JSON in customOpenAIConfig: {}".
  static DbResult<std::optional<CustomOpenAIConfig>> get_custom_openai_config(Pool& pool, SecretStore& secrets);

  // The rows themselves with their keys filled in, or nothing when there is no row.
  static DbResult<std::optional<models::Setting>> get_settings(Pool& pool, SecretStore& secrets);
  static DbResult<std::optional<models::TranscriptSetting>> get_transcript_settings(Pool& pool, SecretStore& secrets);

  // The rows without any key (every key field empty), or nothing when there is no row: the choice
  // of provider and model, read without the secret store, so that a desktop without a running
  // secret service still knows which engine and model to use.
  static DbResult<std::optional<models::Setting>> get_settings_choice(Pool& pool);
  static DbResult<std::optional<models::TranscriptSetting>> get_transcript_choice(Pool& pool);

  // Stores a summary provider's key in the secret store and empties its old column; creates the
  // row ("openai", "gpt-4o-2024-11-20", "large-v3") when there is none. "builtin-ai" stores
  // nothing; "custom-openai" must use save_custom_openai_config; other names are invalid.
  static DbResult<void> save_api_key(Pool& pool, SecretStore& secrets, std::string_view provider, std::string_view key);

  // Writes provider, model, Whisper model and Ollama endpoint (absent: null) of row "1", creating
  // it; the keys and the custom configuration stay.
  static DbResult<void> save_model_config(Pool& pool, std::string_view provider, std::string_view model,
                                          std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint);

  // Turns the write-up off where only the on-device writer was chosen: removes row "1" when its
  // provider is "builtin-ai" and it holds nothing else (no key, no custom configuration), so that
  // no summary configuration is stored. Any other row stays as it is.
  static DbResult<void> clear_on_device_model_config(Pool& pool);

  // Stores the configuration as compact JSON with "apiKey" null, and its key in the secret store
  // (a null key removes the stored one). Creates the row ("custom-openai", the config's model,
  // "large-v3") when there is none; otherwise replaces only the configuration.
  static DbResult<void> save_custom_openai_config(Pool& pool, SecretStore& secrets, const CustomOpenAIConfig& config);

  // Writes provider and model of the transcription row "1", creating it; the keys stay.
  static DbResult<void> save_transcript_config(Pool& pool, std::string_view provider, std::string_view model);

  // Stores a transcription provider's key in the secret store and empties its old column; creates
  // the row ("parakeet", "parakeet-tdt-0.6b-v3-int8") when there is none. "parakeet" and
  // "tolmar" store nothing; other names are invalid.
  static DbResult<void> save_transcript_api_key(Pool& pool, SecretStore& secrets, std::string_view provider, std::string_view key);
};

}  // namespace brisel_core::database::repositories::setting
