// The transcription settings as engine selection reads them, through the application's state.
#pragma once

#include <expected>
#include <string>

#include "api/settings_commands.h"
#include "shell/app_handle.h"
#include "state.h"

namespace app_lib::api::api {

using TranscriptConfig = settings_commands::TranscriptConfig;

// The stored transcription choice with its key (from the registered secret store; without one
// there is no key), or the default when nothing is stored. Fails with the database error's text.
std::expected<TranscriptConfig, std::string> api_get_transcript_config(shell::AppHandle& app, state::AppState& state);

}  // namespace app_lib::api::api
