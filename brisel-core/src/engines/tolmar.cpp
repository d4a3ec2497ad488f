/*
 * Builds a model version's folder path and looks up each required file on disk, afresh at every
 * status call.
 */
#include "engines/tolmar.h"

namespace brisel_core::engines::tolmar {

namespace fs = std::filesystem;

fs::path model_dir(const fs::path& models_dir, std::string_view name) { return models_dir / "tolmar" / std::string(name); }

std::vector<std::string> missing_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const auto name : kRequiredFiles) {
    // Passing an error code keeps the check from throwing, so a path that cannot be examined
    // counts as missing.
    std::error_code ec;
    if (!fs::is_regular_file(folder / std::string(name), ec)) missing.emplace_back(name);
  }
  return missing;
}

Status status(const fs::path& models_dir, std::string_view name) {
  Status s;
  s.missing = missing_files(model_dir(models_dir, name));
  s.installed = s.missing.empty();
  return s;
}

}  // namespace brisel_core::engines::tolmar
