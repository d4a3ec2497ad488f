// Live transcription's recogniser over the Danish engine: always Danish, every engine error an
// engine failure with its short message.
#pragma once

#include <memory>

#include "audio/transcription/provider.h"

namespace app_lib::tolmar_engine {
class TolmarEngine;
}

namespace app_lib::audio::transcription::tolmar_provider {

class TolmarProvider : public provider::TranscriptionProvider {
 public:
  explicit TolmarProvider(std::shared_ptr<tolmar_engine::TolmarEngine> engine) : engine_(std::move(engine)) {}
  // Transcribes as "da" whatever language is given (a language other than "da" or "auto" is
  // logged); no confidence, never partial.
  std::expected<provider::ProviderTranscript, provider::TranscriptionError> transcribe(std::vector<float> audio,
                                                                                       std::optional<std::string> language) override;
  bool is_model_loaded() override;
  std::optional<std::string> get_current_model() override;
  std::string provider_name() const override { return "tolmar"; }

 private:
  std::shared_ptr<tolmar_engine::TolmarEngine> engine_;
};

}  // namespace app_lib::audio::transcription::tolmar_provider
