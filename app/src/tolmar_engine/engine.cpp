#include "tolmar_engine/engine.h"

#include "log/log.h"

namespace app_lib::tolmar_engine {

namespace {
constexpr auto kTarget = "app_lib::tolmar_engine";
}

std::expected<void, std::string> TolmarEngine::ensure_loaded(const std::filesystem::path&, const std::string& model) {
  return std::unexpected("The Tolmar engine is not part of this build (model " + model + ")");
}

std::shared_ptr<TolmarEngine> ENGINE() {
  static const auto engine = std::make_shared<TolmarEngine>();
  return engine;
}

void trace(shell::AppHandle&, const std::string& message) { brisel_core::log::debug(kTarget, "tolmar: {}", message); }

std::expected<audio::transcription::provider::ProviderTranscript, audio::transcription::provider::TranscriptionError> TolmarProvider::transcribe(
    std::vector<float>, std::optional<std::string> language) {
  if (language && *language != "da" && *language != "auto") {
    brisel_core::log::warn(kTarget, "tolmar only transcribes Danish - ignoring language preference '{}'", *language);
  }
  return std::unexpected(audio::transcription::provider::TranscriptionError::engine_failed("The Tolmar engine is not part of this build"));
}

}  // namespace app_lib::tolmar_engine
