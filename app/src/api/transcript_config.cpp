/*
 * Reads the stored transcription choice from the application state's database pool, without its
 * key.
 */
#include "api/transcript_config.h"

namespace app_lib::api::api {

std::expected<TranscriptConfig, std::string> transcript_choice(state::AppState& state) {
  return settings_commands::read_transcript_choice(*state.pool());
}

}  // namespace app_lib::api::api
