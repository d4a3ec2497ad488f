/*
 * Decides which paths the pages may use. allowed_folders gives the resolved folders,
 * resolve_inside and resolve_path_inside resolve a path and accept it only within one of them, and
 * is_own_file then picks out the program's own files among the accepted paths. Comparisons are
 * between resolved paths, so callers must pass on the resolved answer, not the page's text.
 */
#include "files/file_access.h"

#include "retention/retention.h"
#include "text/path_text.h"

namespace app_lib::file_access {
namespace fs = std::filesystem;

std::vector<fs::path> allowed_folders(shell::AppHandle& app) {
  std::vector<fs::path> candidates = retention::recordings_roots(app);
  if (auto data = app.app_data_dir()) candidates.push_back(*data);
  std::vector<fs::path> folders;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // Unlike weakly_canonical, canonical fails for a folder that does not exist.
    fs::path resolved = fs::canonical(candidate, ec);
    if (!ec) folders.push_back(std::move(resolved));
  }
  return folders;
}

std::expected<fs::path, std::string> resolve_inside(std::string_view text, const std::vector<fs::path>& folders) {
  auto path = brisel_core::text::path_from_text(text);
  if (!path) return std::unexpected(path.error());
  return resolve_path_inside(*path, folders);
}

std::expected<fs::path, std::string> resolve_path_inside(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& part : path) {
    // Compares whole parts: "a/../b" is refused, "a..b" is an ordinary name.
    if (part == "..") return std::unexpected(std::string("the path must not contain \"..\" parts"));
  }
  std::error_code ec;
  // A relative path is taken from the process's current directory.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected("the path cannot be resolved: " + ec.message());
  // Resolves every link of the part that exists; the rest, which has no "..", stays as written.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return std::unexpected("the path cannot be resolved: " + ec.message());
  for (const auto& folder : folders) {
    if (brisel_core::text::is_strictly_inside(resolved, folder)) return resolved;
  }
  return std::unexpected(std::string("the path is outside the recordings folders and the application data folder"));
}

bool is_own_file(shell::AppHandle& app, const fs::path& resolved) {
  auto data = app.app_data_dir();
  if (!data) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(*data, ec);
  if (ec || !brisel_core::text::is_strictly_inside(resolved, folder)) return false;
  const fs::path inside = resolved.lexically_relative(folder);
  // The first part below the data folder decides: "logs/x.txt" gives "logs" and is the program's
  // own, while "notes/x.txt" is not. The ".json" test looks at the file itself, at any depth.
  const std::string first = inside.begin()->string();
  // "models" holds the speech, speaker and outcome models: a transcript written over one would
  // break every later recording.
  return first.starts_with("meeting_minutes") || first == "logs" || first == "models" || resolved.extension() == ".json";
}

}  // namespace app_lib::file_access
