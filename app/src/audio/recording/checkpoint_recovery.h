// The commands through which the pages deal with the checkpoints an interrupted recording left in
// its meeting folder: ask whether there are any, join them into the folder's "audio.mp4"
// (incremental_saver::recover_audio_from_checkpoints), or delete them; and whether the folder holds
// that joined audio already.
//
// The folder comes from a page, so it must lie inside the recordings folders or the application
// data folder (links and ".." resolved first), or be a folder a recording was followed into (of
// this run, or one an earlier run was killed during: any name the folder had leads there first;
// the commands by meeting also take the folder the meeting's row names, which only the back
// end stores), and it must not be the folder of the recording in
// progress or being saved: its checkpoints are still being written and joined by the recording.
// Recovery never deletes checkpoints; only cleanup does.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/codec/encode_ffmpeg.h"
#include "ipc/command_kit.h"
#include "shell/app_handle.h"
#include "database/state.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::incremental_saver {

// How recovery runs FFmpeg. Tests register their own as managed state; otherwise FFmpeg as
// located.
struct RecoverySeams {
  encode_ffmpeg::FfmpegRun ffmpeg;
};

// The refusals of a folder that may be another copy's recording in progress: the folder is marked
// as recording (recording/live_mark.h: every copy reads the mark), or this copy runs without the
// data folder's lock and the folder's checkpoints changed in the last 10 minutes. Both hold
// kOtherCopy, which the pages look for.
inline constexpr const char* kOtherCopy = "another copy of Brisel may be recording into it";
inline constexpr const char* kOtherCopyRecords =
    "Refused meeting folder: another copy of Brisel may be recording into it (the folder is marked as recording in progress)";
inline constexpr const char* kOtherCopyMayRecord =
    "Refused meeting folder: another copy of Brisel may be recording into it (its checkpoints changed in the last 10 minutes)";
// What meeting_audio_state and finish_meeting_audio say of such a folder.
inline constexpr const char* kOtherCopyFinishes =
    "Brisel cannot finish this audio now: another copy of Brisel may still be recording into the meeting's folder. It can be finished "
    "once that copy has stopped.";

// The commands: true when there is something to recover; the recovery's status as JSON;
// nothing. A folder outside the allowed ones, or the live recording's, is refused with
// "Refused meeting folder: {why}"; so is one that may be another copy's (kOtherCopyMayRecord).
std::expected<bool, std::string> has_audio_checkpoints(shell::AppHandle& app, std::string meeting_folder);
// `sample_rate` is required of the pages but plays no part: the estimate is 30 s per checkpoint.
std::expected<nlohmann::json, std::string> recover_audio_from_checkpoints_command(shell::AppHandle& app, std::string meeting_folder,
                                                                                  std::uint32_t sample_rate);
std::expected<void, std::string> cleanup_checkpoints(shell::AppHandle& app, std::string meeting_folder);
// Whether the folder already holds the recording's joined audio ("audio.mp4", a non-empty regular
// file): a stop that saved it removed the checkpoints, so their absence alone says nothing.
std::expected<bool, std::string> has_saved_audio(shell::AppHandle& app, std::string meeting_folder);

// The lines of the folder's "transcripts.json" as the recording saver wrote them (its "segments"),
// an empty list when there is none or it cannot be read: the start-up recovery compares them with
// the page's own copy, which a full disk may have left shorter.
std::expected<nlohmann::json, std::string> read_folder_transcripts(shell::AppHandle& app, std::string meeting_folder);

// A saved meeting whose audio was never finished (a stop on a full disk, a merge that failed):
// its folder still holds checkpoint audio that no checked join holds. The state answers
// {"unfinished": bool, "reason": text or null}, the reason "The disk is full" while the folder's
// disk lacks the room to finish it, or kOtherCopyFinishes while another copy of the program may
// be recording into the folder (finish_meeting_audio is then refused with it).
std::expected<nlohmann::json, std::string> meeting_audio_state(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id);
// Finishes one such meeting's audio now: the join into "audio.mp4", then the removal of what it
// holds. Refused with "The disk is full" while there is not the room; the recovery's status.
std::expected<nlohmann::json, std::string> finish_meeting_audio(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id);
// Finishes every saved meeting whose audio is unfinished and whose disk has the room (the start-up
// checks): [{"meeting_id", "status", "message"}] for each one tried. None in a copy started
// without the data folder's lock: another copy may be using them.
std::expected<nlohmann::json, std::string> finish_saved_meetings_audio(shell::AppHandle& app, ipc::State<state::AppState> state);

// The meeting folder of the recording in progress, or of the one a stop is saving.
std::optional<std::filesystem::path> live_meeting_folder(shell::AppHandle& app);
// Set by the stop while it saves a recording whose manager is no longer in its slot.
void set_folder_being_saved(shell::AppHandle& app, std::optional<std::filesystem::path> folder);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::incremental_saver
