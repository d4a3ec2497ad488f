// The local engine an import transcribes with: the model the settings choose, the engine taken
// from its process-wide slot with that model loaded, and the engine's call for the segment loop.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/common.h"
#include "audio/transcription/segment_loop.h"
#include "shell/app_handle.h"

namespace app_lib::whisper_engine::whisper_engine {
class WhisperEngine;
}
namespace app_lib::parakeet_engine::parakeet_engine {
class ParakeetEngine;
}

namespace app_lib::audio::import {

inline constexpr std::string_view kDefaultWhisperModel = "large-v3-turbo";
inline constexpr std::string_view kDefaultParakeetModel = "parakeet-tdt-0.6b-v3-int8";

// The model for `wanted` ("whisper" or "parakeet") given the stored transcription row (none when
// there is no row): the row's model when the row is for that engine ("whisper" or "localWhisper"
// for Whisper; exact comparison), else the engine's default; any other `wanted` gives the Whisper
// default.
std::string configured_model_for(std::string_view wanted, const std::optional<std::pair<std::string, std::string>>& row);

// configured_model_for over the stored row. Fails with "App state not available" or "Failed to
// query config: {}".
std::expected<std::string, std::string> get_configured_model(shell::AppHandle& app, std::string_view wanted);

// The engine in its slot with the wanted model loaded (`model`, else the configured one): a model
// already loaded under that exact name is kept; otherwise the model folder is scanned again (a
// failed scan only warns) and the model loaded. Fails with "Whisper engine not initialized" /
// "Parakeet engine not initialized", the settings lookup's text, or "Failed to load model '{}': {}".
std::expected<std::shared_ptr<whisper_engine::whisper_engine::WhisperEngine>, std::string> get_or_init_whisper(
    shell::AppHandle& app, const std::optional<std::string>& model);
std::expected<std::shared_ptr<parakeet_engine::parakeet_engine::ParakeetEngine>, std::string> get_or_init_parakeet(
    shell::AppHandle& app, const std::optional<std::string>& model);

// The prepared engine of `kind` as the segment loop calls it, with the label its failures carry.
// Whisper gets `language`; Parakeet none; the Danish engine always "da".
struct PreparedEngine {
  segment_loop::Transcriber transcribe;
  std::string label;
};
std::expected<PreparedEngine, std::string> prepare_engine(shell::AppHandle& app, common::BatchEngine kind,
                                                          const std::optional<std::string>& model,
                                                          const std::optional<std::string>& language);

}  // namespace app_lib::audio::import
