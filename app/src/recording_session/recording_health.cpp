#include "recording_session/recording_health.h"

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>
#include <system_error>

#include "audio/recording/recording_preferences.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "preferences/language_preference.h"
#include "log/log.h"
#include "sync/process_state.h"

namespace app_lib::recording_health {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = "app_lib::recording_health";

// The override: none, or one of the accepted codes ("auto" included). Held only to copy or store.
struct LanguageSlot {
  std::mutex mutex;
  std::optional<std::string> language;
};
LanguageSlot RECORDING_LANGUAGE;

std::optional<std::string> override_now() {
  std::lock_guard lock(RECORDING_LANGUAGE.mutex);
  return RECORDING_LANGUAGE.language;
}

// Read by the recording's start, which has no application at hand for it; a case that sets the
// override is told when it leaves it set.
const bool kOverrideEnrolled = brisel_core::process_state::enrol({
    .name = "the meeting language of the next recording",
    .read = [] {
      const auto v = override_now();
      return v ? "\"" + *v + "\"" : std::string("(none)");
    },
    .save = [] {
      return [was = override_now()] {
        std::lock_guard lock(RECORDING_LANGUAGE.mutex);
        RECORDING_LANGUAGE.language = was;
      };
    },
});

struct StorageStatus {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> free_files;
};
void to_json(nlohmann::json& out, const StorageStatus& status) {
  out = nlohmann::json{{"freeBytes", status.free_bytes ? nlohmann::json(*status.free_bytes) : nlohmann::json()},
                       {"freeFiles", status.free_files ? nlohmann::json(*status.free_files) : nlohmann::json()}};
}

StorageStatus recording_storage_status(shell::AppHandle& app) {
  const auto dir = recordings_dir(app);
  return StorageStatus{free_bytes_at(dir), free_files_at(dir)};
}

// The file system's statistics, none for a path with a NUL byte or when statvfs fails.
std::optional<struct statvfs> stats_at(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // An empty path (a relative default folder shortened to nothing) is the working directory.
  struct statvfs stats {};
  if (::statvfs(text.empty() ? "." : text.c_str(), &stats) != 0) return std::nullopt;
  return stats;
}

std::expected<void, std::string> set_recording_language(std::optional<std::string> language) {
  const std::string value = language.value_or("auto");
  if (value != "auto" && value != "da" && value != "en" && value != "de") {
    return std::unexpected("Unsupported meeting language: " + value);
  }
  brisel_core::log::info(kTarget, "Meeting language for this recording: {}", value);
  std::lock_guard lock(RECORDING_LANGUAGE.mutex);
  RECORDING_LANGUAGE.language = value;
  return {};
}

}  // namespace

fs::path recordings_dir(shell::AppHandle&) {
  fs::path dir = audio::recording_preferences::get_default_recordings_folder();
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(dir, ec)) && dir.has_relative_path()) {
    const fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

std::optional<std::uint64_t> free_bytes_at(const fs::path& path) {
  const auto stats = stats_at(path);
  if (!stats) return std::nullopt;
  // A recording needs new files (its checkpoints) as much as bytes.
  if (stats->f_files > 0 && stats->f_favail == 0) return 0;
  const std::uint64_t blocks = stats->f_bavail;
  const std::uint64_t size = stats->f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
  return blocks * size;
}

std::optional<std::string> recording_language() {
  {
    std::lock_guard lock(RECORDING_LANGUAGE.mutex);
    if (RECORDING_LANGUAGE.language) return RECORDING_LANGUAGE.language;
  }
  return get_language_preference_internal();
}

std::optional<std::uint64_t> free_files_at(const fs::path& path) {
  const auto stats = stats_at(path);
  // File systems that make inodes as they need them (btrfs) report none at all.
  if (!stats || stats->f_files == 0) return std::nullopt;
  return stats->f_favail;
}

void reset_recording_language() {
  std::lock_guard lock(RECORDING_LANGUAGE.mutex);
  RECORDING_LANGUAGE.language.reset();
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("recording_storage_status", Mode::Async, Area::Recording, recording_storage_status));
  table.add(ipc::command("set_recording_language", Mode::Async, Area::Recording, set_recording_language, "language"));
}

}  // namespace app_lib::recording_health
