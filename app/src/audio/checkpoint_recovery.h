// The commands through which the pages deal with the checkpoints an interrupted recording left in
// its meeting folder: ask whether there are any, join them into the folder's "audio.mp4"
// (incremental_saver::recover_audio_from_checkpoints), or delete them; and whether the folder holds
// that joined audio already.
//
// The folder comes from a page, so it must lie inside the recordings folders or the application
// data folder (links and ".." resolved first), and it must not be the folder of the recording in
// progress or being saved: its checkpoints are still being written and joined by the recording.
// Recovery never deletes checkpoints; only cleanup does.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/encode_ffmpeg.h"
#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::incremental_saver {

// How recovery runs FFmpeg. Tests register their own as managed state; otherwise FFmpeg as
// located.
struct RecoverySeams {
  encode_ffmpeg::FfmpegRun ffmpeg;
};

// The commands: true when there is something to recover; the recovery's status as JSON;
// nothing. A folder outside the allowed ones, or the live recording's, is refused with
// "Refused meeting folder: {why}".
std::expected<bool, std::string> has_audio_checkpoints(shell::AppHandle& app, std::string meeting_folder);
// `sample_rate` is required of the pages but plays no part: the estimate is 30 s per checkpoint.
std::expected<nlohmann::json, std::string> recover_audio_from_checkpoints_command(shell::AppHandle& app, std::string meeting_folder,
                                                                                  std::uint32_t sample_rate);
std::expected<void, std::string> cleanup_checkpoints(shell::AppHandle& app, std::string meeting_folder);
// Whether the folder already holds the recording's joined audio ("audio.mp4", a non-empty regular
// file): a stop that saved it removed the checkpoints, so their absence alone says nothing.
std::expected<bool, std::string> has_saved_audio(shell::AppHandle& app, std::string meeting_folder);

// The meeting folder of the recording in progress, or of the one a stop is saving.
std::optional<std::filesystem::path> live_meeting_folder();
// Set by the stop while it saves a recording whose manager is no longer in its slot.
void set_folder_being_saved(std::optional<std::filesystem::path> folder);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::incremental_saver
