#include "recording/meeting_places.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace brisel_core::recording::meeting_places {

namespace fs = std::filesystem;

namespace {

// The folder as a row or a saver names it, in one spelling: no "." or ".." parts, no final slash.
std::string normal_text(const fs::path& folder) {
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// FNV-1a, 64 bits: stable across builds and machines, which the folder's name must be.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

fs::path held_audio_root(const fs::path& data_dir) { return data_dir / "held-audio"; }

fs::path held_audio_dir(const fs::path& data_dir, const fs::path& meeting_folder) {
  const std::string text = normal_text(meeting_folder);
  std::string name = fs::path(text).filename().string();
  if (name.empty() || name == "." || name == "..") name = "meeting";
  return held_audio_root(data_dir) / fmt::format("{}-{:016x}", name, fnv1a(text));
}

std::vector<fs::path> file_places(const fs::path& data_dir, const fs::path& meeting_folder) {
  return {meeting_folder, held_audio_dir(data_dir, meeting_folder)};
}

}  // namespace brisel_core::recording::meeting_places
