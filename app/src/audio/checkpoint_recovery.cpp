/*
 * Serves the page's requests about a meeting folder's audio: whether checkpoints can be recovered,
 * recovering them, deleting them, and whether finished audio exists. Each request first passes the
 * same check, which resolves the path inside the allowed folders and refuses the folder of a
 * recording that is running or still being saved. Only the resolved path is used after that. The
 * folder being saved is kept here under its own mutex, set by whoever does the saving.
 */
#include "audio/checkpoint_recovery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "audio/incremental_saver.h"
#include "audio/recording_commands.h"
#include "audio/recording_manager.h"
#include "file_access.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"

namespace app_lib::audio::incremental_saver {
namespace {

namespace fs = std::filesystem;
namespace rc = recording_commands;
constexpr auto kTarget = "app_lib::audio::incremental_saver";

// Guards the folder below, which stands in for the recording manager's folder when the manager is
// gone or names none.
std::mutex saving_mutex;
std::optional<fs::path> folder_being_saved;

const RecoverySeams& recovery_seams(shell::AppHandle& app) {
  // Static, so the reference returned for the fallback stays valid after the call.
  static const RecoverySeams defaults;
  if (auto registered = app.state().get<RecoverySeams>()) return *registered;
  return defaults;
}

// The first test asks the file system, so two paths that reach one folder through a link match. It
// fails when a path does not exist; the second then compares the normalised paths, so that
// "/m/a/../b" equals "/m/b" even before the folder is created, if no links are involved.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) || fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The page's folder, resolved, once it is known to be one these commands may touch.
std::expected<fs::path, std::string> checked_meeting_folder(shell::AppHandle& app, const std::string& text) {
  auto resolved = file_access::resolve_inside(text, file_access::allowed_folders(app));
  if (!resolved) {
    brisel_core::log::warn(kTarget, "Checkpoint request refused: {}", resolved.error());
    return std::unexpected("Refused meeting folder: " + resolved.error());
  }
  // Compares the resolved path, not the page's text, so another spelling of the live folder is
  // refused as well. Recovery or cleanup there would work on checkpoints the recording may still
  // need.
  if (auto live = live_meeting_folder(); live && same_folder(*live, *resolved)) {
    return std::unexpected(std::string("Refused meeting folder: it belongs to the recording in progress"));
  }
  return resolved;
}

}  // namespace

// The manager's folder wins over the one being saved. The manager's lock is released before the
// second is taken, so the two are never held together and no lock order arises between them.
std::optional<fs::path> live_meeting_folder() {
  {
    std::lock_guard lock(rc::RECORDING_MANAGER.mutex);
    if (rc::RECORDING_MANAGER.manager) {
      if (auto folder = rc::RECORDING_MANAGER.manager->saver().meeting_folder()) return folder;
    }
  }
  std::lock_guard lock(saving_mutex);
  return folder_being_saved;
}

// An empty value clears the mark, after which the folder is open to these commands again unless
// the manager still names it.
void set_folder_being_saved(std::optional<fs::path> folder) {
  std::lock_guard lock(saving_mutex);
  folder_being_saved = std::move(folder);
}

std::expected<bool, std::string> has_audio_checkpoints(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  return has_recoverable_audio(*folder);
}

// The sample rate is accepted but has no effect on the recovery. The result passes through JSON
// text, which must be well formed because parse throws otherwise.
std::expected<nlohmann::json, std::string> recover_audio_from_checkpoints_command(shell::AppHandle& app, std::string meeting_folder,
                                                                                  std::uint32_t /*sample_rate*/) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  auto recovered = recover_audio_from_checkpoints(*folder, recovery_seams(app).ffmpeg);
  if (!recovered) return std::unexpected(recovered.error());
  return nlohmann::json::parse(recovered->to_json());
}

std::expected<void, std::string> cleanup_checkpoints(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = *folder / ".checkpoints";
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to a directory fails the
  // directory test below instead of being taken for the checkpoints. A missing entry counts as
  // success, which makes a repeated cleanup harmless.
  const auto status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) {
    brisel_core::log::info(kTarget, "No checkpoints to clean up in the meeting folder");
    return {};
  }
  // Only the folder of checkpoints goes: a file or a link of that name is not one.
  if (!fs::is_directory(status)) return std::unexpected("Failed to remove checkpoints directory: " + std::make_error_code(std::errc::not_a_directory).message());
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected("Failed to remove checkpoints directory: " + ec.message());
  brisel_core::log::info(kTarget, "Cleaned up the meeting folder's checkpoints");
  return {};
}

std::expected<bool, std::string> has_saved_audio(shell::AppHandle& app, std::string meeting_folder) {
  auto folder = checked_meeting_folder(app, meeting_folder);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  const fs::path audio = *folder / "audio.mp4";
  // A link in the file's place is not the folder's audio.
  const auto status = fs::symlink_status(audio, ec);
  // A missing file ends here as false, not as an error. An empty file passes this test but fails
  // the size test below; the content itself is not examined.
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(audio, ec);
  return !ec && size > 0;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("has_audio_checkpoints", Mode::Async, Area::Recording, has_audio_checkpoints, "meeting_folder"));
  // Registered without the suffix that sets the handler apart from the recovery function it calls.
  table.add(ipc::command("recover_audio_from_checkpoints", Mode::Async, Area::Recording, recover_audio_from_checkpoints_command, "meeting_folder",
                         "sample_rate"));
  table.add(ipc::command("cleanup_checkpoints", Mode::Async, Area::Recording, cleanup_checkpoints, "meeting_folder"));
  table.add(ipc::command("has_saved_audio", Mode::Async, Area::Recording, has_saved_audio, "meeting_folder"));
}

}  // namespace app_lib::audio::incremental_saver
