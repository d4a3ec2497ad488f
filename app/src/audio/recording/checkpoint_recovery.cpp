#include "audio/recording/checkpoint_recovery.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>

#include "audio/recording/checkpoint_join.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording/recording_places.h"
#include "database/repositories/meeting.h"
#include "recording_session/recording_health.h"
#include "files/file_access.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "recording/live_mark.h"
#include "recording/meeting_places.h"
#include "recording/metadata_file.h"
#include "text/path_text.h"

namespace app_lib::audio::incremental_saver {
namespace {

namespace fs = std::filesystem;
namespace rc = recording_commands;
constexpr auto kDiskFull = "The disk is full";
constexpr auto kPiecesOfAnotherRecording = "The meeting folder holds another recording's audio, not this meeting's";

const RecoverySeams& recovery_seams(shell::AppHandle& app) {
  static const RecoverySeams defaults;
  if (auto registered = app.state().get<RecoverySeams>()) return *registered;
  return defaults;
}

// How long a meeting folder's checkpoints must have been still before a copy that runs without
// the data folder's lock takes them for an interrupted recording's rather than another copy's.
constexpr auto kOtherCopyQuiet = std::chrono::minutes(10);

// Whether the folder's ".checkpoints", or anything in it, changed less than `span` before `now`
// (or bears a time ahead of it), `now` on the file system's clock, which stamped those times.
bool checkpoints_changed_within(const fs::path& folder, std::chrono::seconds span, brisel_core::sync::WallTime now) {
  const fs::path dir = folder / ".checkpoints";
  const auto since = now - span;
  std::error_code ec;
  auto recent = [&](const fs::path& p) {
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) return false;
    const brisel_core::sync::WallTime at{std::chrono::duration_cast<brisel_core::sync::WallTime::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))};
    return at > since;
  };
  if (!fs::is_directory(dir, ec)) return false;
  if (recent(dir)) return true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (recent(it->path())) return true;
  }
  return false;
}

std::optional<fs::path> held_folder(shell::AppHandle& app, const fs::path& folder);

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) || fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The folder, resolved, when it is one these commands may name: a folder a recording was followed
// into (of this run, or of an earlier one killed before its save: recording_places::carry_over),
// inside the allowed folders, or (`of_a_row`) the folder a meeting's row names, which only the
// back end stores.
std::expected<fs::path, std::string> resolved_meeting_folder(shell::AppHandle& app, const std::string& text, bool of_a_row) {
  const auto path = brisel_core::text::path_from_text(text);
  // A name a recording's folder had leads to where that folder is now, also where the name still
  // lies inside the allowed folders (the folder was renamed there, or moved out of them).
  if (path) {
    if (auto followed = recording_places::folder_of_record(*path)) return *followed;
  }
  auto resolved = file_access::resolve_inside(text, file_access::allowed_folders(app));
  if (!resolved && path && of_a_row && path->is_absolute()) resolved = brisel_core::recording::meeting_places::canonical_folder(*path);
  if (!resolved) {
    brisel_core::log::warn(kTarget, "Checkpoint request refused: {}", resolved.error());
    return std::unexpected("Refused meeting folder: " + resolved.error());
  }
  return resolved;
}

// Why a recording may still be under way in the folder, in another copy of the program: its
// mark says so (every copy reads it, whatever the age of its pieces), or, in a copy started
// without the data folder's lock, its checkpoints changed lately. None when no sign says so.
std::optional<std::string> other_copys_recording(const fs::path& folder) {
  namespace live_mark = brisel_core::recording::live_mark;
  // Ages are read on the clock that stamped them, the file system's: this process's clock may be
  // another computer's, or set wrong.
  // Where that time cannot be read, a copy without the lock cannot tell how old they are.
  const auto now = live_mark::file_system_time(folder);
  if (live_mark::look(folder) == live_mark::Seen::Live) return std::string(kOtherCopyRecords);
  if (platform::instance_lock::running_without_lock() && (!now || checkpoints_changed_within(folder, kOtherCopyQuiet, *now))) {
    return std::string(kOtherCopyMayRecord);
  }
  return std::nullopt;
}

// The folder, resolved, once it is known to be one these commands may touch: one they may name
// (above) that no recording is writing into, of this run or of another copy.
std::expected<fs::path, std::string> checked_meeting_folder(shell::AppHandle& app, const std::string& text, bool of_a_row = false) {
  auto resolved = resolved_meeting_folder(app, text, of_a_row);
  if (!resolved) return resolved;
  if (auto live = live_meeting_folder(app); live && same_folder(*live, *resolved)) {
    return std::unexpected(std::string("Refused meeting folder: it belongs to the recording in progress"));
  }
  if (auto other = other_copys_recording(*resolved)) {
    brisel_core::log::warn(kTarget, "Checkpoint request refused: {}", other->substr(std::string_view("Refused meeting folder: ").size()));
    return std::unexpected(std::move(*other));
  }
  // A held-audio folder an earlier version named after this spelling moves to the canonical name
  // every later look uses.
  if (const auto path = brisel_core::text::path_from_text(text)) (void)held_folder(app, *path);
  return resolved;
}

// The meeting's held-audio folder (the pieces its folder had no room for at its stop), found by
// the folder as it was named to the command: one named after that spelling by an earlier version
// is found too.
std::optional<fs::path> held_folder(shell::AppHandle& app, const fs::path& folder) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  return brisel_core::recording::meeting_places::held_audio_found(*data, folder);
}

}  // namespace

std::optional<fs::path> live_meeting_folder(shell::AppHandle& app) {
  auto& area = rc::recording_area(app);
  {
    std::lock_guard lock(area.manager.mutex);
    if (area.manager.manager) {
      if (auto folder = area.manager.manager->saver().meeting_folder()) return folder;
    }
  }
  std::lock_guard lock(area.saving.mutex);
  const auto& saved = area.saving.folder;
  // Where that folder is now: the user may rename it while the stop saves it.
  if (saved) return recording_places::folder_of_record(*saved).value_or(*saved);
  return saved;
}

void set_folder_being_saved(shell::AppHandle& app, std::optional<fs::path> folder) {
  auto& area = rc::recording_area(app);
  std::lock_guard lock(area.saving.mutex);
  area.saving.folder = std::move(folder);
}

std::expected<bool, std::string> has_audio_checkpoints(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  return has_recoverable_audio(*folder, held_folder(app, *folder));
}

std::expected<nlohmann::json, std::string> recover_audio_from_checkpoints_command(shell::AppHandle& app, std::string meeting_folder,
                                                                                  std::uint32_t /*sample_rate*/) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  auto recovered = recover_audio_from_checkpoints(*folder, recovery_seams(app).ffmpeg, held_folder(app, *folder));
  if (!recovered) return std::unexpected(recovered.error());
  return nlohmann::json::parse(recovered->to_json());
}

// The recording an earlier run left its mark with is over once its pieces are joined: the mark goes,
// so that no later look takes the saved meeting's folder for one still recorded into. Only a mark
// whose recording is gone (stale) is ever removed.
void drop_stale_mark(const fs::path& folder) {
  namespace live_mark = brisel_core::recording::live_mark;
  if (live_mark::look(folder) != live_mark::Seen::Stale) return;
  std::error_code ec;
  if (fs::remove(folder / live_mark::kMarkFile, ec)) brisel_core::log::info(kTarget, "The mark of a recording an earlier run left unfinished was removed");
}

std::expected<void, std::string> cleanup_checkpoints(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = *folder / ".checkpoints";
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) {
    brisel_core::log::info(kTarget, "No checkpoints to clean up in the meeting folder");
    drop_stale_mark(*folder);
    return {};
  }
  // Only the folder of checkpoints goes: a file or a link of that name is not one.
  if (!fs::is_directory(status)) return std::unexpected("Failed to remove checkpoints directory: " + std::make_error_code(std::errc::not_a_directory).message());
  // Only what a checked join holds goes; the rest is the only copy of its audio.
  auto kept = remove_merged_checkpoints(*folder, held_folder(app, *folder));
  if (!kept) return std::unexpected("Failed to remove checkpoints directory: " + kept.error());
  if (*kept > 0) {
    brisel_core::log::warn(kTarget, "Kept {} checkpoint file(s) that the meeting's audio file does not hold", *kept);
    return std::unexpected(fmt::format("Kept {} checkpoint file(s) that the meeting's audio file does not hold", *kept));
  }
  brisel_core::log::info(kTarget, "Cleaned up the meeting folder's checkpoints");
  drop_stale_mark(*folder);
  return {};
}

std::expected<bool, std::string> has_saved_audio(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  const fs::path audio = *folder / "audio.mp4";
  // A link in the file's place is not the folder's audio.
  const auto status = fs::symlink_status(audio, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(audio, ec);
  return !ec && size > 0;
}

namespace {

// What finishing a folder's audio takes on its disk: the joined file is about the size of the
// encoded checkpoints (a WAV file encodes to about a quarter of its size), as much again for the
// re-encoded part on its way, and a MiB to spare.
std::uint64_t room_to_finish(const fs::path& folder, const std::optional<fs::path>& held) {
  std::uint64_t needed = 0;
  for (const fs::path& dir : {folder / ".checkpoints", held.value_or(fs::path())}) {
    std::error_code ec;
    if (dir.empty()) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      if (size_ec) continue;
      needed += it->path().extension() == ".wav" ? size / 4 : size;
    }
  }
  return 2 * needed + (1ull << 20);
}

bool room_for(const fs::path& folder, const std::optional<fs::path>& held) {
  const auto free = recording_health::free_bytes_at(folder);
  return !free || *free >= room_to_finish(folder, held);
}

// The folder of a saved meeting, and why these commands may not touch it now when another copy
// of the program may be recording into it (it is looked at, never changed, then).
struct SavedFolder {
  std::optional<fs::path> folder;
  std::optional<std::string> refused;
};

// The recording the meeting `meeting_id` was saved from (its row's recording_id): none for a
// meeting saved before that was kept, or not from a recording.
std::expected<std::optional<std::string>, std::string> saved_from(brisel_core::database::Pool& pool, const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error().display());
  auto found = (*conn)->fetch_optional<std::optional<std::string>>("SELECT recording_id FROM meetings WHERE id = ?", {meeting_id},
                                                                   [](const brisel_core::database::Row& row) { return row.optional_text("recording_id"); });
  if (!found) return std::unexpected(found.error().display());
  return found->value_or(std::nullopt);
}

// The folder a meeting's row names, when what lies there is the meeting's own: its pieces are of
// the recording the meeting was saved from (metadata_file::pieces_are_of). A later recording whose
// folder took that name (the meeting's folder was deleted, and the user named a new recording's so)
// is that recording's, never finished, reported or taken as this meeting's audio: left alone, it is
// recovered as the meeting of its own it is.
std::expected<fs::path, std::string> rows_own_folder(shell::AppHandle& app, brisel_core::database::Pool& pool, const std::string& meeting_id,
                                                     const std::string& folder_text) {
  auto folder = checked_meeting_folder(app, folder_text, /*of_a_row=*/true);
  if (!folder) return folder;
  auto recording = saved_from(pool, meeting_id);
  if (!recording) return std::unexpected(recording.error());
  if (!brisel_core::recording::metadata_file::pieces_are_of(*folder, *recording)) {
    brisel_core::log::warn(kTarget, "The meeting folder's pieces are another recording's, not this meeting's: they are left to that recording");
    return std::unexpected(std::string(kPiecesOfAnotherRecording));
  }
  return folder;
}

std::expected<SavedFolder, std::string> saved_meeting_folder(shell::AppHandle& app, state::AppState& state, const std::string& meeting_id) {
  auto row = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(*state.pool(), meeting_id);
  if (!row) return std::unexpected(row.error().display());
  if (!*row || !(*row)->folder_path || (*row)->folder_path->empty()) return SavedFolder{};
  auto folder = rows_own_folder(app, *state.pool(), meeting_id, *(*row)->folder_path);
  if (folder) return SavedFolder{*folder, std::nullopt};
  if (folder.error().find(kOtherCopy) == std::string::npos) return SavedFolder{};
  auto resolved = resolved_meeting_folder(app, *(*row)->folder_path, /*of_a_row=*/true);
  if (!resolved) return SavedFolder{};
  return SavedFolder{*resolved, kOtherCopyFinishes};
}

nlohmann::json finish_folder(shell::AppHandle& app, const fs::path& folder) {
  const auto held = held_folder(app, folder);
  if (!room_for(folder, held)) return {{"status", "failed"}, {"message", kDiskFull}};
  auto recovered = recover_audio_from_checkpoints(folder, recovery_seams(app).ffmpeg, held);
  if (!recovered) return {{"status", "failed"}, {"message", recovered.error()}};
  if (recovered->status == "success") {
    if (auto removed = remove_merged_checkpoints(folder, held); !removed) {
      brisel_core::log::warn(kTarget, "Checkpoints of the finished audio not removed: {}", removed.error());
    }
  }
  return {{"status", recovered->status}, {"message", recovered->message}};
}

}  // namespace

std::expected<nlohmann::json, std::string> read_folder_transcripts(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  std::ifstream in(*folder / "transcripts.json", std::ios::binary);
  if (!in) return nlohmann::json::array();
  const auto document = nlohmann::json::parse(in, nullptr, false);
  if (!document.is_object() || !document.contains("segments") || !document["segments"].is_array()) {
    brisel_core::log::warn(kTarget, "The meeting folder's transcripts.json cannot be read");
    return nlohmann::json::array();
  }
  auto lines = nlohmann::json::array();
  for (const auto& segment : document["segments"]) {
    if (segment.is_object() && segment.contains("text") && segment["text"].is_string()) lines.push_back(segment);
  }
  return lines;
}

std::expected<nlohmann::json, std::string> meeting_audio_state(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id) {
  auto saved = saved_meeting_folder(app, *state, meeting_id);
  if (!saved) return std::unexpected(saved.error());
  const auto* folder = &saved->folder;
  const auto held = *folder ? held_folder(app, **folder) : std::nullopt;
  const bool unfinished = *folder && audio_needs_finishing(**folder, held);
  nlohmann::json reason = nullptr;
  if (unfinished && saved->refused) {
    reason = *saved->refused;
  } else if (unfinished && !room_for(**folder, held)) {
    reason = kDiskFull;
  }
  // What the recording noted of its audio's troubles, and what memory alone still holds of it.
  nlohmann::json cause = nullptr;
  double lost = 0.0;
  if (*folder) {
    if (const auto metadata = brisel_core::recording::metadata_file::read(**folder)) {
      const auto problem = metadata->find("audio_problem");
      if (problem != metadata->end() && problem->is_object()) {
        if (problem->contains("cause") && (*problem)["cause"].is_string()) cause = (*problem)["cause"];
        if (problem->contains("seconds_lost") && (*problem)["seconds_lost"].is_number()) lost = (*problem)["seconds_lost"].get<double>();
      }
    }
  }
  const double waiting = *folder ? held_audio::keeper_of(app)->seconds_waiting_for(**folder) : 0.0;
  return nlohmann::json{{"unfinished", unfinished || waiting > 0}, {"reason", reason}, {"cause", cause}, {"secondsLost", lost}, {"secondsWaiting", waiting}};
}

std::expected<nlohmann::json, std::string> finish_meeting_audio(shell::AppHandle& app, ipc::State<state::AppState> state, std::string meeting_id) {
  auto saved = saved_meeting_folder(app, *state, meeting_id);
  if (!saved) return std::unexpected(saved.error());
  if (saved->refused) return std::unexpected(*saved->refused);
  const auto* folder = &saved->folder;
  // Audio that waits in memory for room goes to disk first, if it can now.
  held_audio::keeper_of(app)->retry_now();
  if (!*folder || !audio_needs_finishing(**folder, held_folder(app, **folder))) return nlohmann::json{{"status", "none"}, {"message", "No audio checkpoints found"}};
  auto finished = finish_folder(app, **folder);
  if (finished["status"] != "success") return std::unexpected(finished["message"].get<std::string>());
  return finished;
}

std::expected<nlohmann::json, std::string> finish_saved_meetings_audio(shell::AppHandle& app, ipc::State<state::AppState> state) {
  // Another copy may be writing held audio of its own meetings: a copy started without the lock
  // finishes only what the user asks for, one meeting at a time, past the checks.
  if (platform::instance_lock::running_without_lock()) {
    brisel_core::log::info(kTarget, "Saved meetings' audio is not finished at this start: another copy of Brisel may be using it");
    return nlohmann::json::array();
  }
  auto meetings = brisel_core::database::repositories::meeting::MeetingsRepository::get_meetings(*state->pool());
  if (!meetings) return std::unexpected(meetings.error().display());
  auto tried = nlohmann::json::array();
  for (const auto& meeting : *meetings) {
    if (!meeting.folder_path || meeting.folder_path->empty()) continue;
    auto folder = rows_own_folder(app, *state->pool(), meeting.id, *meeting.folder_path);
    if (!folder || !audio_needs_finishing(*folder, held_folder(app, *folder))) continue;
    auto finished = finish_folder(app, *folder);
    brisel_core::log::info(kTarget, "Finishing a saved meeting's audio: {}", finished["message"].get<std::string>());
    finished["meeting_id"] = meeting.id;
    tried.push_back(std::move(finished));
  }
  return tried;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("has_audio_checkpoints", Mode::Async, Area::Recording, has_audio_checkpoints, "meeting_folder"));
  table.add(ipc::command("recover_audio_from_checkpoints", Mode::Async, Area::Recording, recover_audio_from_checkpoints_command, "meeting_folder",
                         "sample_rate"));
  table.add(ipc::command("cleanup_checkpoints", Mode::Async, Area::Recording, cleanup_checkpoints, "meeting_folder"));
  table.add(ipc::command("has_saved_audio", Mode::Async, Area::Recording, has_saved_audio, "meeting_folder"));
  table.add(ipc::command("read_folder_transcripts", Mode::Async, Area::Recording, read_folder_transcripts, "meeting_folder"));
  table.add(ipc::command("meeting_audio_state", Mode::Async, Area::Recording, meeting_audio_state, "meetingId"));
  table.add(ipc::command("finish_meeting_audio", Mode::Async, Area::Recording, finish_meeting_audio, "meetingId"));
  table.add(ipc::command("finish_saved_meetings_audio", Mode::Async, Area::Recording, finish_saved_meetings_audio));
}

}  // namespace app_lib::audio::incremental_saver
