// The transcription settings as the pages and engine selection see them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "state.h"

namespace app_lib::api::api {

struct TranscriptConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;  // never logged
};

// The provider and model of the transcription row with the provider's key; without a row,
// provider "parakeet" with model "parakeet-tdt-0.6b-v3-int8" and no key. Fails with the database
// error's display text.
std::expected<TranscriptConfig, std::string> api_get_transcript_config(shell::AppHandle& app, state::AppState& state);

}  // namespace app_lib::api::api
