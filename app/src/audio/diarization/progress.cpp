/*
 * Tells the pages how far one meeting's speaker separation has come: emit_progress packs the
 * values into a record, to_json gives it its JSON form, and an emit that throws is logged at debug
 * level so the caller carries on.
 */
#include "audio/diarization/progress.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "shell/app_handle.h"

namespace app_lib::audio::diarization {

void to_json(nlohmann::json& out, const DiarizationProgress& progress) {
  out = nlohmann::json{{"meeting_id", progress.meeting_id},
                       {"stage", progress.stage},
                       {"progress_percentage", progress.progress_percentage},
                       {"message", progress.message}};
}

void emit_progress(shell::AppHandle& app, std::string_view meeting_id, std::string_view stage, std::uint32_t percentage,
                   std::string_view message) {
  // Copied into owned strings, so the record does not depend on the caller's views.
  const DiarizationProgress progress{std::string(meeting_id), std::string(stage), percentage, std::string(message)};
  try {
    app.emit("diarization-progress", progress);
  } catch (const std::exception& e) {
    brisel_core::log::debug("app_lib::audio::diarization", "Could not emit diarization progress: {}", e.what());
  }
}

}  // namespace app_lib::audio::diarization
