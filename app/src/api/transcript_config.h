// The transcription settings as engine selection and the recording stop read them, through the
// application's state.
#pragma once

#include <expected>
#include <string>

#include "api/settings_commands.h"
#include "database/state.h"

namespace app_lib::api::api {

using TranscriptConfig = settings_commands::TranscriptConfig;

// The stored choice without its key, or the default when nothing is stored; fails with the
// database error's text. The local engines need no key, so a secret store that cannot be reached
// never changes which engine records.
std::expected<TranscriptConfig, std::string> transcript_choice(state::AppState& state);

}  // namespace app_lib::api::api
