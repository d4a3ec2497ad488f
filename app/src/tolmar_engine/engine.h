// What live transcription needs of the Tolmar engine. This build has no Tolmar engine: the slot's
// engine holds no model and every load fails, so selecting "tolmar" reports that speech
// recognition is not ready. The engine area replaces these definitions with its own.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/transcription/provider.h"
#include "shell/app_handle.h"

namespace app_lib::tolmar_engine {

class TolmarEngine {
 public:
  // Keeps a loaded model of that name, loads it otherwise.
  std::expected<void, std::string> ensure_loaded(const std::filesystem::path& models_dir, const std::string& model);
  bool is_model_loaded() const { return false; }
  std::optional<std::string> current_model() const { return std::nullopt; }
};

// The process-wide engine, created without a model on first use.
std::shared_ptr<TolmarEngine> ENGINE();

// Appends a line to the Tolmar trace; failures are ignored.
void trace(shell::AppHandle& app, const std::string& message);

// The recogniser over the Tolmar engine: always Danish.
class TolmarProvider : public audio::transcription::provider::TranscriptionProvider {
 public:
  explicit TolmarProvider(std::shared_ptr<TolmarEngine> engine) : engine_(std::move(engine)) {}
  std::expected<audio::transcription::provider::ProviderTranscript, audio::transcription::provider::TranscriptionError> transcribe(
      std::vector<float> audio, std::optional<std::string> language) override;
  bool is_model_loaded() override { return engine_->is_model_loaded(); }
  std::optional<std::string> get_current_model() override { return engine_->current_model(); }
  std::string provider_name() const override { return "tolmar"; }

 private:
  std::shared_ptr<TolmarEngine> engine_;
};

}  // namespace app_lib::tolmar_engine
