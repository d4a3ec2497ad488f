// The interface of a pluggable recogniser that live transcription can hold besides the Whisper and
// Parakeet engines, and the typed failures of its transcription.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "whisper/confidence.h"

namespace app_lib::audio::transcription::provider {

using brisel_core::whisper::confidence::LineConfidence;

struct ModelNotLoaded {};
struct AudioTooShort {
  std::size_t samples = 0;
  std::size_t minimum = 0;
};
struct EngineFailed {
  std::string message;
};
struct UnsupportedLanguage {
  std::string language;
};

// A failed transcription. The variant order is part of the contract: callers branch on it.
struct TranscriptionError {
  std::variant<ModelNotLoaded, AudioTooShort, EngineFailed, UnsupportedLanguage> kind;

  static TranscriptionError model_not_loaded() { return {ModelNotLoaded{}}; }
  static TranscriptionError audio_too_short(std::size_t samples, std::size_t minimum) { return {AudioTooShort{samples, minimum}}; }
  static TranscriptionError engine_failed(std::string message) { return {EngineFailed{std::move(message)}}; }
  static TranscriptionError unsupported_language(std::string language) { return {UnsupportedLanguage{std::move(language)}}; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  // "No transcription model is loaded", "Audio too short: 0 samples (minimum 1600)", ...
  std::string display() const;
};

// What a provider recognised: the text, its line confidence, a plain confidence used in log lines
// only, and whether the text is partial.
struct ProviderTranscript {
  std::string text;
  std::optional<LineConfidence> confidence{};
  std::optional<float> plain_confidence{};
  bool partial = false;
};

// A recogniser shared between tasks and threads: every member must be safe to call from any
// thread. Calls may block; the worker makes them from its own thread.
class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // 16 kHz mono samples; the language is a code or "auto".
  virtual std::expected<ProviderTranscript, TranscriptionError> transcribe(std::vector<float> audio, std::optional<std::string> language) = 0;
  virtual bool is_model_loaded() = 0;
  virtual std::optional<std::string> get_current_model() = 0;
  // A fixed name for log lines and event payloads.
  virtual std::string provider_name() const = 0;
};

}  // namespace app_lib::audio::transcription::provider
