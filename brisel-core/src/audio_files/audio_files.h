// Where a stored meeting keeps its audio.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brisel_core::audio_files {

// The audio file of a meeting folder: the first of "audio.mp4", "audio.m4a", "audio.wav",
// "audio.mp3", "audio.flac", "audio.ogg", "recording.mp4", "audio.mkv", "audio.webm",
// "audio.wma" that exists; else the first entry of the folder's listing whose extension, in
// lower case, is an audio or video one. Fails with "No audio file found in: {}".
std::expected<std::filesystem::path, std::string> find_audio_file(const std::filesystem::path& meeting_folder);

}  // namespace brisel_core::audio_files
