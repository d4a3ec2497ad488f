// The user's recording preferences, their store file, the default recordings folder, and the
// commands that read and change them and the capture back end.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::recording_preferences {

struct RecordingPreferences {
  // The folder the user chose: saving the preferences creates it, open_recordings_folder opens it,
  // and retention walks it. Meeting folders are made under the default recordings folder.
  std::filesystem::path save_folder;
  bool auto_save = true;  // false: transcripts only, no audio
  std::string file_format = "mp4";
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  std::optional<std::string> system_audio_backend = std::string("coreaudio");

  // The default folder, audio saved, "mp4", no preferred devices, "coreaudio".
  static RecordingPreferences defaults();
};

// The six keys in field order, none as null; the folder as text (bytes that are not UTF-8 become
// U+FFFD).
void to_json(nlohmann::json& out, const RecordingPreferences& preferences);
// Strict: an object; "save_folder" (text), "auto_save" (boolean) and "file_format" (text)
// required; the other three text, null or absent; other keys ignored. Throws a JSON error
// naming the first fault.
void from_json(const nlohmann::json& in, RecordingPreferences& preferences);

// "brisel-recordings" in the user's videos folder; without one, in the documents folder; without
// either, in the home folder. Always absolute; neither creates nor checks it.
std::filesystem::path get_default_recordings_folder();

// The stored preferences with the current capture back end, or the defaults when the store cannot
// be opened or holds nothing readable under "preferences". Never fails.
RecordingPreferences load_recording_preferences(shell::AppHandle& app);

// Writes the record under "preferences" in "recording_preferences.json". Errors: "Failed to access
// store: {}", "Failed to serialize preferences: {}", "Failed to save store to disk: {}".
std::expected<void, std::string> save_recording_preferences(shell::AppHandle& app, const RecordingPreferences& preferences);

// Whether `folder` may hold recordings, and so bound where meeting files are read, written and
// deleted: not the file system's root, and not a folder that holds the application data folder
// (nor that folder itself). The error says why, for the user.
std::expected<void, std::string> check_recordings_folder(shell::AppHandle& app, const std::filesystem::path& folder);

// Creates `save_folder` with its missing parents when nothing exists there; the system's text on
// failure.
std::expected<void, std::string> ensure_recordings_directory(const RecordingPreferences& preferences);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::recording_preferences
