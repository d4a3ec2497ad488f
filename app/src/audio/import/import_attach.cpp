/*
 * Gives an existing meeting a recording, from the command's path or file dialog down to the copy
 * in the meeting's folder. The command settles on one path and passes it to attach_recording,
 * which makes its checks on the source and the meeting before it changes anything. It then finds
 * or makes the folder, copies the file, notes it in metadata.json and sends the event, in that
 * order. Failures up to the copy end the attachment; later ones are only logged, because the
 * recording is already in place.
 */
#include "audio/import/import_attach.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "audio/audio_processing.h"
#include "audio/import/import.h"
#include "audio/import/import_run.h"
#include "audio/recording/folder_taken.h"
#include "audio_files/audio_files.h"
#include "database/repositories/meeting.h"
#include "importing/transcript.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "shell/desktop.h"
#include "database/state.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::database::repositories::meeting::MeetingsRepository;

// The extension without its dot, when it is there and readable as text.
std::optional<std::string> readable_extension(const fs::path& source) {
  // extension() keeps the dot: "talk.MP3" gives ".MP3" and so "MP3", while "talk." gives just "."
  // and counts as having none. A name such as ".mp3" has no extension at all by the standard
  // library's rules.
  const std::string extension = source.extension().string();
  if (extension.size() <= 1 || !brisel_core::text::is_valid_utf8(extension.substr(1))) return std::nullopt;
  return extension.substr(1);
}

// The meeting's folder when it exists and holds no recording yet; a new one under the recordings
// folder, stored on the meeting, when the meeting has none that exists.
std::expected<fs::path, std::string> folder_for_recording(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                          const brisel_core::database::models::MeetingModel& meeting) {
  // With an error code is_directory does not throw: a stored folder that is gone or cannot be
  // examined counts as absent, and a new one is made below.
  std::error_code ec;
  if (meeting.folder_path && !meeting.folder_path->empty() && fs::is_directory(*meeting.folder_path, ec)) {
    // Checked before anything is copied, so a recording the meeting already has is not joined or
    // replaced by a second one.
    if (brisel_core::audio_files::find_audio_file(*meeting.folder_path)) return std::unexpected(std::string("This meeting already has a recording"));
    return fs::path(*meeting.folder_path);
  }
  auto folder = audio_processing::create_meeting_folder(import_env(app).recordings_folder, meeting.title, false, folder_taken::of_app(app));
  if (!folder) return std::unexpected(folder.error());
  // The database column holds text, so a path that cannot be turned into text ends the attachment
  // here, before the meeting is changed.
  const auto folder_text = brisel_core::text::path_to_text(*folder);
  if (!folder_text) return std::unexpected("Failed to save the meeting folder: " + folder_text.error());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to save the meeting folder: " + conn.error().display());
  // Stored before the caller copies the file. If that copy fails, the meeting already points at
  // this folder, and the next attempt takes it through the first branch instead of making another.
  auto stored = (*conn)->execute("UPDATE meetings SET folder_path = ? WHERE id = ?", {*folder_text, meeting.id});
  if (!stored) return std::unexpected("Failed to save the meeting folder: " + stored.error().display());
  return *folder;
}

// Copies `source` to `name` in `folder` through ".<name>.tmp", so the folder never shows a partial
// recording under its real name.
std::expected<void, std::string> copy_into(const fs::path& source, const fs::path& folder, const std::string& name) {
  if (auto copied = brisel_core::recording::atomic_file::copy_into_place(source, folder / name); !copied) {
    return std::unexpected("Failed to copy the recording: " + copied.error().message());
  }
  return {};
}

}  // namespace

// "Talk.MP3" becomes "audio.mp3" and "talk" becomes "audio.mp4"; nothing else of the source's name
// survives.
std::string attached_recording_name(const fs::path& source) {
  const auto extension = readable_extension(source);
  return "audio." + (extension ? brisel_core::text::to_lower(*extension) : std::string("mp4"));
}

std::expected<AudioFileInfo, std::string> attach_recording(shell::AppHandle& app, const std::string& meeting_id, const fs::path& source) {
  if (const auto extension = readable_extension(source); extension && brisel_core::importing::transcript::is_transcript_extension(*extension)) {
    return std::unexpected(std::string("That is a text file. Choose an audio or video recording."));
  }
  // An expected needs a value or an error from the start; this empty error is overwritten by the
  // validation, or the function returns from the catch.
  std::expected<AudioFileInfo, std::string> info = std::unexpected(std::string());
  try {
    info = validate_audio_file(source);
  } catch (const std::exception& e) {
    return std::unexpected("Validation task join error: " + std::string(e.what()));
  }
  if (!info) return std::unexpected(info.error());

  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return std::unexpected(std::string("App state not available"));
  auto pool = state->pool();
  // Two layers to test: the outer result says whether the query worked, the inner one whether it
  // found a meeting.
  auto meeting = MeetingsRepository::get_meeting_metadata(*pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load the meeting: " + meeting.error().display());
  if (!*meeting) return std::unexpected(std::string("Meeting not found"));

  // The first step that can change the disk or the database; everything before it only reads.
  auto folder = folder_for_recording(app, *pool, **meeting);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = attached_recording_name(source);
  if (auto copied = copy_into(source, *folder, name); !copied) return std::unexpected(copied.error());
  // Only a warning, since the copy is already in the folder: reporting failure would invite a
  // retry, which folder_for_recording refuses once it finds a recording there.
  if (auto noted = record_audio_in_metadata(*folder, name, info->duration_seconds); !noted) {
    brisel_core::log::warn(kTarget, "Failed to update metadata.json: {}", noted.error());
  }
  brisel_core::log::info(kTarget, "Attached a recording to meeting {}", meeting_id);
  // An exception while sending the event must not turn a finished attachment into a failure, so it
  // ends here.
  try {
    app.emit("recording-attached", nlohmann::json{{"meetingId", meeting_id}, {"duration_seconds", info->duration_seconds}});
  } catch (const std::exception& e) {
    brisel_core::log::debug(kTarget, "recording-attached not sent: {}", e.what());
  }
  return info;
}

std::expected<nlohmann::json, std::string> attach_recording_command(shell::AppHandle& app, std::string meeting_id,
                                                                    std::optional<std::string> source_path) {
  std::string chosen;
  if (source_path) {
    chosen = *source_path;
  } else {
    // Asynchronous commands run on the blocking pool, where a dialog may be waited for.
    const auto picked = app.desktop()->pick_file("Choose the meeting's recording", "Audio", std::vector<std::string>(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end()));
    // Closing the dialog is a successful answer holding null, not an error, so a caller can tell a
    // change of mind from a failure.
    if (!picked) return nlohmann::json(nullptr);
    auto path = picked_path(picked->string());
    if (!path) return std::unexpected(path.error());
    chosen = *path;
  }
  // Run as one lambda so that a path named_file rejects and a failed attachment both reach the
  // single logging branch below. A path from the dialog goes through named_file as well, just like
  // one passed in.
  auto attached = [&]() -> std::expected<AudioFileInfo, std::string> {
    auto path = named_file(chosen);
    if (!path) return std::unexpected(path.error());
    return attach_recording(app, meeting_id, *path);
  }();
  if (!attached) {
    brisel_core::log::error(kTarget, "Attaching a recording to {} failed: {}", meeting_id, attached.error());
    return std::unexpected(attached.error());
  }
  return nlohmann::json(*attached);
}

}  // namespace app_lib::audio::import
