// Giving a recording to a meeting that has none (for example one imported from a transcript
// file): the file is copied into the meeting's folder, made when the meeting has no usable one,
// noted in the folder's metadata.json, and announced with "recording-attached". The meeting's
// lines are not touched.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/import/import_files.h"
#include "shell/app_handle.h"

namespace app_lib::audio::import {

// The attached copy's name: audio.<extension in lower case>, or audio.mp4 when the file has no
// extension or one that is not UTF-8.
std::string attached_recording_name(const std::filesystem::path& source);

// Attaches `source` to the meeting. Refuses a transcript file ("That is a text file. Choose an
// audio or video recording.") before reading it, then validates it, loads the meeting ("Failed to
// load the meeting: {}", "Meeting not found") and refuses a meeting whose folder holds a recording
// ("This meeting already has a recording"). A meeting without an existing folder gets a new one
// under the recordings folder, stored before the copy ("Failed to save the meeting folder: {}").
// The copy goes through a hidden temporary name and a rename ("Failed to copy the recording: {}").
// Blocks on the file system.
std::expected<AudioFileInfo, std::string> attach_recording(shell::AppHandle& app, const std::string& meeting_id,
                                                           const std::filesystem::path& source);

// attach_recording_command {meetingId, sourcePath?}: without a path the "Audio" dialog asks the user;
// closing it answers null. Every failure is logged and is the answer.
std::expected<nlohmann::json, std::string> attach_recording_command(shell::AppHandle& app, std::string meeting_id,
                                                                    std::optional<std::string> source_path);

}  // namespace app_lib::audio::import
