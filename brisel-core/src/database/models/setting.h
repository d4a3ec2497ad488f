// The single rows of `settings` (language model) and `transcript_settings` (transcription). The
// key fields are secrets: the secret store's repository fills them; nothing may log them.
#pragma once

#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

// Field names are the column names, so a reader of the table finds each field by its name.
struct Setting {
  std::string id;  // "1"
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;        // secret
  std::optional<std::string> openaiApiKey;      // secret
  std::optional<std::string> anthropicApiKey;   // secret
  std::optional<std::string> ollamaApiKey;      // secret
  std::optional<std::string> openRouterApiKey;  // secret
  std::optional<std::string> ollamaEndpoint;
  // The OpenAI-compatible endpoint's settings as JSON text, parsed by its users; its apiKey is secret.
  std::optional<std::string> customOpenAIConfig;

  // Reads the fields by column name (the table's geminiApiKey is not read).
  static DbResult<Setting> from_row(const Row& row);
};

struct TranscriptSetting {
  std::string id;  // "1"
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;     // secret
  std::optional<std::string> deepgramApiKey;    // secret
  std::optional<std::string> elevenLabsApiKey;  // secret
  std::optional<std::string> groqApiKey;        // secret
  std::optional<std::string> openaiApiKey;      // secret

  // Reads the fields by column name.
  static DbResult<TranscriptSetting> from_row(const Row& row);
};

}  // namespace brisel_core::database::models
