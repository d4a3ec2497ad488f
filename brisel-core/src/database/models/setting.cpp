/*
 * Fills the two settings records from their rows, each by one chain of reads that ends in either
 * the whole record or the error of the first column that failed.
 */
#include "database/models/setting.h"

#include "database/models/row_fields.h"

namespace brisel_core::database::models {

// The strings must match the column names, mixed case included. The move in the last call takes
// effect inside finish, after the reads have filled the local record.
DbResult<Setting> Setting::from_row(const Row& row) {
  Setting s;
  return RowFields(row)
      .read(s.id, &Row::text, "id")
      .read(s.provider, &Row::text, "provider")
      .read(s.model, &Row::text, "model")
      .read(s.whisperModel, &Row::text, "whisperModel")
      .read(s.groqApiKey, &Row::optional_text, "groqApiKey")
      .read(s.openaiApiKey, &Row::optional_text, "openaiApiKey")
      .read(s.anthropicApiKey, &Row::optional_text, "anthropicApiKey")
      .read(s.ollamaApiKey, &Row::optional_text, "ollamaApiKey")
      .read(s.openRouterApiKey, &Row::optional_text, "openRouterApiKey")
      .read(s.ollamaEndpoint, &Row::optional_text, "ollamaEndpoint")
      .read(s.customOpenAIConfig, &Row::optional_text, "customOpenAIConfig")
      .finish(std::move(s));
}

// groqApiKey and openaiApiKey are also fields of Setting, but here they come from the row passed
// in; nothing is copied between the two records.
DbResult<TranscriptSetting> TranscriptSetting::from_row(const Row& row) {
  TranscriptSetting s;
  return RowFields(row)
      .read(s.id, &Row::text, "id")
      .read(s.provider, &Row::text, "provider")
      .read(s.model, &Row::text, "model")
      .read(s.whisperApiKey, &Row::optional_text, "whisperApiKey")
      .read(s.deepgramApiKey, &Row::optional_text, "deepgramApiKey")
      .read(s.elevenLabsApiKey, &Row::optional_text, "elevenLabsApiKey")
      .read(s.groqApiKey, &Row::optional_text, "groqApiKey")
      .read(s.openaiApiKey, &Row::optional_text, "openaiApiKey")
      .finish(std::move(s));
}

}  // namespace brisel_core::database::models
