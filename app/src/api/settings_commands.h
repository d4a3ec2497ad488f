// The language-model and transcription settings commands: provider, model and their keys (kept in
// the secret store), the custom OpenAI-compatible endpoint and its connection test.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "database/pool.h"
#include "ipc/command_table.h"
#include "secrets/secret_store.h"

namespace app_lib::api::settings_commands {

struct TranscriptConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;
};

// The stored transcription choice with its key, or the default (Parakeet) when nothing is stored;
// the error is the text the command answers.
std::expected<TranscriptConfig, std::string> get_transcript_config(brisel_core::database::Pool& pool,
                                                                   brisel_core::secrets::SecretStore& secrets);

// The same choice without any key, read without the secret store: what the engine selection and
// the recording stop need, which use only local engines. Fails only with the database's text.
std::expected<TranscriptConfig, std::string> read_transcript_choice(brisel_core::database::Pool& pool);

// The stored name of a summary provider, with the aliases the provider type accepts (other
// letter cases, "localllama") folded to it; the invalid-provider error for anything else.
std::expected<std::string, std::string> normalised_summary_provider(std::string_view provider);
// Whether `provider` is a transcription provider, compared exactly.
bool known_transcript_provider(std::string_view provider);

// The custom endpoint's connection test: its limit on the whole request, reading the reply
// included. Tests register a shorter one as managed state (the limit runs inside libcurl, in real
// time); otherwise 30 s.
struct ConnectionTestLimits {
  std::chrono::milliseconds whole_request{std::chrono::seconds(30)};
};

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::api::settings_commands
