/*
 * Finds the program by trying a fixed list of places and stops at the first hit. Reading the
 * process's surroundings is kept apart from the search itself, which works only on the places it
 * is handed and on the disk, so it can be run over places put together by hand. The process-wide
 * lookup joins the two and stores the outcome in a static.
 */
#include "audio/codec/ffmpeg.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "text/quoted.h"

namespace app_lib::audio::ffmpeg {

namespace {

constexpr auto kTarget = "app_lib::audio::ffmpeg";
namespace fs = std::filesystem;
using brisel_core::text::debug_quoted;

// The error-code overload turns a failed lookup, such as an unreadable folder, into false instead
// of an exception. Symbolic links are followed, so a link to a regular file counts.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Walks the entries between colons. With "/usr/bin::bin" (13 characters), start goes 0, 9, 10, 14:
// the first entry is tried, the empty and the relative one are skipped, and 14 > 13 ends the loop.
std::optional<fs::path> search_path_variable(std::string_view variable) {
  std::size_t start = 0;
  while (start <= variable.size()) {
    const std::size_t end = std::min(variable.find(':', start), variable.size());
    const fs::path dir(variable.substr(start, end - start));
    // Advanced before the skip below, since a continue that left start unchanged would loop
    // forever.
    start = end + 1;
    // An empty or relative entry names a folder relative to wherever the program was started:
    // never a place to take a program from.
    if (dir.empty() || !dir.is_absolute()) continue;
    const fs::path candidate = dir / "ffmpeg";
    // X_OK also succeeds on a folder that may be entered, so the regular-file test has to stand
    // beside it.
    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

SearchPlaces current_places() {
  SearchPlaces places;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, executable_dir stays unset and the search leaves out both places
  // derived from it, the first and the last.
  if (!ec && self.has_parent_path()) places.executable_dir = self.parent_path();
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  if (const char* home = std::getenv("HOME")) places.home = fs::path(home);
  return places;
}

std::optional<fs::path> search_ffmpeg(const SearchPlaces& places) {
  brisel_core::log::debug(kTarget, "Starting search for ffmpeg executable");

  if (places.executable_dir) {
    const fs::path bundled = *places.executable_dir / "ffmpeg";
    if (is_file(bundled)) {
      brisel_core::log::debug(kTarget, "Found bundled ffmpeg: {}", debug_quoted(bundled));
      return bundled;
    }
  }

  if (places.path_variable) {
    if (auto found = search_path_variable(*places.path_variable)) {
      brisel_core::log::debug(kTarget, "Found ffmpeg in PATH: {}", debug_quoted(*found));
      return found;
    }
  }
  brisel_core::log::debug(kTarget, "ffmpeg not found in PATH");

  if (places.home) {
    const fs::path local_bin = *places.home / ".local" / "bin";
    brisel_core::log::debug(kTarget, "Checking $HOME/.local/bin: {}", debug_quoted(local_bin));
    const fs::path candidate = local_bin / "ffmpeg";
    if (entry_exists(candidate)) {
      brisel_core::log::debug(kTarget, "Found ffmpeg in $HOME/.local/bin: {}", debug_quoted(candidate));
      return candidate;
    }
    brisel_core::log::debug(kTarget, "ffmpeg not found in $HOME/.local/bin");
  }

  if (places.executable_dir) {
    brisel_core::log::debug(kTarget, "Executable folder: {}", debug_quoted(*places.executable_dir));
    // The ".." stays in the path and is resolved by the system: "/opt/x/bin" gives
    // "/opt/x/bin/../Resources".
    const fs::path resources = *places.executable_dir / ".." / "Resources";
    brisel_core::log::debug(kTarget, "Resources folder: {}", debug_quoted(resources));
    const fs::path candidate = resources / "ffmpeg";
    if (entry_exists(candidate)) {
      brisel_core::log::debug(kTarget, "Found ffmpeg in Resources folder: {}", debug_quoted(candidate));
      return candidate;
    }
    brisel_core::log::debug(kTarget, "ffmpeg not found in Resources folder");
  }

  brisel_core::log::error(kTarget,
                          "ffmpeg not found: recordings cannot be saved. Install the system's ffmpeg package (on Debian and "
                          "Ubuntu: apt install ffmpeg) and start the application again");
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_path_internal() { return search_ffmpeg(current_places()); }

std::optional<fs::path> find_ffmpeg_path() {
  // The language runs this initialiser once even with concurrent first callers, so an FFmpeg
  // installed later is seen only after a restart, as the error message says.
  static const std::optional<fs::path> located = find_ffmpeg_path_internal();
  return located;
}

}  // namespace app_lib::audio::ffmpeg
