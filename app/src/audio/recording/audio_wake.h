// Waking an output device before capture begins: a short stretch of silence played on it, so its
// audio connection is active when the recording opens its streams.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/audio_host.h"
#include "shell/runtime.h"

namespace app_lib::audio::recording_manager {

// Plays `silence` (300 ms) of silence on the output device of exactly that name, blocking. Fails
// with the host's listing error, "Output device '{}' not found", "Failed to get output config:
// {}", "Unsupported sample format: {}" or the host's text when the stream cannot be built or
// started; failures return at once, without the wait.
std::expected<void, std::string> wake_audio_connection_sync(platform::audio_host::AudioHost& host, std::string_view name,
                                                            std::chrono::milliseconds silence = std::chrono::milliseconds(300));

// The same on the blocking pool; a failed job answers "Join error: {}".
std::expected<void, std::string> wake_audio_connection(shell::Runtime& runtime, platform::audio_host::AudioHost& host, std::string name,
                                                       std::chrono::milliseconds silence = std::chrono::milliseconds(300));

// The microphone fallback's variant: the output of that name, else the default output (else
// "No output device available for wake"), 150 ms of silence, on the blocking pool.
std::expected<void, std::string> wake_audio_connection_for_swap(shell::Runtime& runtime, platform::audio_host::AudioHost& host,
                                                                std::string name,
                                                                std::chrono::milliseconds silence = std::chrono::milliseconds(150));

}  // namespace app_lib::audio::recording_manager
