/*
 * Adapts the shared Danish engine to the provider interface of live transcription. Each call is
 * forwarded to the engine, with the language fixed and the engine's error turned into the
 * interface's own failure type.
 */
#include "audio/transcription/tolmar_provider.h"

#include "log/log.h"
#include "tolmar_engine/engine.h"

namespace app_lib::audio::transcription::tolmar_provider {

namespace {
constexpr auto kTarget = "app_lib::audio::transcription::tolmar_provider";
}

std::expected<provider::ProviderTranscript, provider::TranscriptionError> TolmarProvider::transcribe(std::vector<float> audio,
                                                                                                     std::optional<std::string> language) {
  // An absent language or "auto" raises no warning. Any other mismatch is only logged, and the
  // audio is still transcribed.
  if (language && *language != "da" && *language != "auto") {
    brisel_core::log::warn(kTarget, "tolmar only transcribes Danish - ignoring language preference '{}'", *language);
  }
  auto text = engine_->transcribe(std::move(audio), "da");
  if (!text) return std::unexpected(provider::TranscriptionError::engine_failed(text.error().message));
  return provider::ProviderTranscript{std::move(*text)};
}

bool TolmarProvider::is_model_loaded() { return engine_->is_model_loaded(); }

std::optional<std::string> TolmarProvider::get_current_model() { return engine_->current_model(); }

}  // namespace app_lib::audio::transcription::tolmar_provider
