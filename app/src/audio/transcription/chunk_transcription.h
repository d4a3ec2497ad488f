// One step of the live worker: a (merged) speech segment through the held engine.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/running_recording.h"
#include "audio/transcription/engine.h"
#include "audio/transcription/provider.h"
#include "shell/app_handle.h"

namespace app_lib::audio::transcription::worker {

// What chunk transcription gives back.
struct ChunkTranscript {
  std::string text;  // trimmed; may be empty
  std::optional<provider::LineConfidence> confidence{};
  bool partial = false;
};

// Turns one (merged) segment into text with the held engine: brings it to 16 kHz, refuses an empty
// one, and reports an engine failure three ways (log, the recording's failure note,
// "transcription-error") before returning it. Never retries.
std::expected<ChunkTranscript, provider::TranscriptionError> transcribe_chunk_with_provider(
    const engine::TranscriptionEngine& engine, recording_state::AudioChunk chunk, std::optional<std::string> initial_prompt,
    shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> skip, bool unused_flag);

}  // namespace app_lib::audio::transcription::worker
