#include "record_flow/transcribe_rest.h"

namespace app_lib::record_flow::transcribe_rest {

std::expected<RestEngine, std::string> engine_for_provider(const std::optional<std::string>& provider) {
  if (!provider || *provider == "whisper" || *provider == "localWhisper") return RestEngine::Whisper;
  if (*provider == "parakeet") return RestEngine::Parakeet;
  if (*provider == "tolmar") return RestEngine::Tolmar;
  return std::unexpected(std::string(
      "Transcribing the rest needs a transcription model on this device. Choose Whisper, Parakeet or the Danish model in Settings."));
}

}  // namespace app_lib::record_flow::transcribe_rest
