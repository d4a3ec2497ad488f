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

fs::path per_source_audio_root(const fs::path& data_dir) { return data_dir / "tmp_diarization"; }

fs::path per_source_audio_dir(const fs::path& data_dir, const fs::path& meeting_folder) {
  std::string name = fs::path(normal_text(meeting_folder)).filename().string();
  if (name.empty() || name == "." || name == "..") name = "meeting";
  return per_source_audio_root(data_dir) / name;
}

std::vector<fs::path> file_places(const fs::path& data_dir, const fs::path& meeting_folder) {
  // A relative data folder would name places under whatever the working folder is.
  if (data_dir.empty()) return {meeting_folder};
  return {meeting_folder, held_audio_dir(data_dir, meeting_folder), per_source_audio_dir(data_dir, meeting_folder)};
}

namespace {

bool present(const fs::path& place) {
  std::error_code ec;
  return fs::symlink_status(place, ec).type() != fs::file_type::not_found;
}

std::vector<fs::path> places_beside(const fs::path& data_dir, const fs::path& meeting_folder) {
  auto places = file_places(data_dir, meeting_folder);
  places.erase(places.begin());
  return places;
}

}  // namespace

std::vector<fs::path> remove_places_beside(const fs::path& data_dir, const fs::path& meeting_folder) {
  std::vector<fs::path> left;
  for (const auto& place : places_beside(data_dir, meeting_folder)) {
    std::error_code ec;
    fs::remove_all(place, ec);
    if (present(place)) left.push_back(place);
  }
  return left;
}

std::vector<fs::path> move_places_beside(const fs::path& data_dir, const fs::path& old_folder, const fs::path& new_folder) {
  const auto from = places_beside(data_dir, old_folder);
  const auto to = places_beside(data_dir, new_folder);
  std::vector<fs::path> left;
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    if (from[i] == to[i] || !present(from[i])) continue;
    std::error_code ec;
    // A place of the new name may be another meeting's (two folders of one name): it stays, and
    // this one goes, as does one that cannot move, since its name is what must not remain.
    if (!present(to[i])) {
      fs::create_directories(to[i].parent_path(), ec);
      fs::rename(from[i], to[i], ec);
    }
    if (present(from[i])) fs::remove_all(from[i], ec);
    if (present(from[i])) left.push_back(from[i]);
  }
  return left;
}

}  // namespace brisel_core::recording::meeting_places
