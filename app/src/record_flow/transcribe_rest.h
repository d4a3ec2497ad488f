// Transcribing the part of a recording that its transcript does not cover yet.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace app_lib::record_flow::transcribe_rest {

// The engine on this device that transcribes the rest.
enum class RestEngine { Whisper, Parakeet, Tolmar };

// The engine for the stored transcription provider (exact names; none means Whisper). A provider
// that is not on this device fails with "Transcribing the rest needs a transcription model on this
// device. Choose Whisper, Parakeet or the Danish model in Settings."
std::expected<RestEngine, std::string> engine_for_provider(const std::optional<std::string>& provider);

}  // namespace app_lib::record_flow::transcribe_rest
