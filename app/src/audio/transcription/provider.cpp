/*
 * Turns a typed transcription failure into the sentence that log lines and events carry for it.
 */
#include "audio/transcription/provider.h"

#include <fmt/format.h>

#include <variant>

namespace app_lib::audio::transcription::provider {

std::string TranscriptionError::display() const {
  // One overload per failure kind: std::visit does not compile while a kind in the variant has no
  // text here.
  struct Show {
    std::string operator()(const ModelNotLoaded&) const { return "No transcription model is loaded"; }
    std::string operator()(const AudioTooShort& e) const { return fmt::format("Audio too short: {} samples (minimum {})", e.samples, e.minimum); }
    std::string operator()(const EngineFailed& e) const { return "Transcription engine failed: " + e.message; }
    std::string operator()(const UnsupportedLanguage& e) const { return "Language '" + e.language + "' is not supported by this provider"; }
  };
  return std::visit(Show{}, kind);
}

}  // namespace app_lib::audio::transcription::provider
