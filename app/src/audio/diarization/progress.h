// The progress of speaker separation as the pages see it: the event "diarization-progress".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::audio::diarization {

struct DiarizationProgress {
  std::string meeting_id;
  std::string stage;
  std::uint32_t progress_percentage = 0;
  std::string message;
};

// {"meeting_id", "stage", "progress_percentage", "message"}
void to_json(nlohmann::json& out, const DiarizationProgress& progress);

// Emits "diarization-progress"; a failure to emit is ignored.
void emit_progress(shell::AppHandle& app, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage,
                   std::string_view message);

}  // namespace app_lib::audio::diarization
