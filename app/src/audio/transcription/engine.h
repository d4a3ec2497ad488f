// Which local recogniser transcribes live speech, and making sure it has a model loaded.
//
// Two entry points: validate_transcription_model_ready before a recording (and a dictation)
// starts, which creates the engine and loads a model, falling back to another downloaded model
// when the configured one cannot be used; and get_or_init_transcription_engine when the live
// worker starts, which hands out the engine for the configured provider. Both follow the single
// transcription settings row; a failed settings read falls back to defaults and never fails them.
// Engines live in process-wide slots owned by their areas; nothing here creates a second one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audio/transcription/provider.h"
#include "shell/app_handle.h"

namespace app_lib::whisper_engine::whisper_engine {
class WhisperEngine;
}
namespace app_lib::parakeet_engine::parakeet_engine {
class ParakeetEngine;
}

namespace app_lib::audio::transcription::engine {

// The active recogniser. Copies share the engine; dropping the last copy unloads nothing.
struct TranscriptionEngine {
  enum class Kind { Whisper, Parakeet, Provider };
  std::variant<std::shared_ptr<whisper_engine::whisper_engine::WhisperEngine>, std::shared_ptr<parakeet_engine::parakeet_engine::ParakeetEngine>,
               std::shared_ptr<provider::TranscriptionProvider>>
      held;

  Kind kind() const { return static_cast<Kind>(held.index()); }
  bool is_model_loaded() const;
  // The loaded model's name, if the engine names one.
  std::optional<std::string> current_model() const;
  // "Whisper (direct)", "Parakeet (direct)" or the provider's own name.
  std::string label() const;
};

// The engine for the configured provider, with a model loaded on the Whisper path.
std::expected<TranscriptionEngine, std::string> get_or_init_transcription_engine(shell::AppHandle& app);

// Makes the configured provider's engine ready with a model; refuses providers without a local
// engine.
std::expected<void, std::string> validate_transcription_model_ready(shell::AppHandle& app);

// The Whisper step of selection: keeps a loaded model that matches the setting, or that a
// configured model which is not available would replace; otherwise loads the configured model,
// falling back to the first available one as validation does.
std::expected<TranscriptionEngine, std::string> get_or_init_whisper(shell::AppHandle& app);

// (models folder, model name) of the Tolmar engine: "<app data>/models", and the configured model
// or "tolmar-v5-tiny" when it is empty or "tolmar".
std::expected<std::pair<std::filesystem::path, std::string>, std::string> tolmar_paths(shell::AppHandle& app, const std::string& model);

}  // namespace app_lib::audio::transcription::engine

namespace app_lib::whisper_engine::commands {
// Readiness of the Whisper engine for validation: the name of the model it made ready.
std::expected<std::string, std::string> whisper_validate_model_ready_with_config(shell::AppHandle& app);
}  // namespace app_lib::whisper_engine::commands

namespace app_lib::parakeet_engine::commands {
// Readiness of the Parakeet engine for validation: the name of the model it made ready.
std::expected<std::string, std::string> parakeet_validate_model_ready_with_config(shell::AppHandle& app);
}  // namespace app_lib::parakeet_engine::commands
