#include "recording/meeting_places.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace brisel_core::recording::meeting_places {

namespace fs = std::filesystem;

namespace {

std::string without_final_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The folder as a row or a saver spelled it before places were named by the canonical folder: no
// "." or ".." parts, no final slash, links as written.
std::string spelled_text(const fs::path& folder) { return without_final_slash(folder.lexically_normal().native()); }

// FNV-1a, 64 bits: stable across builds and machines, which the folder's name must be.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string last_name(const std::string& text) {
  std::string name = fs::path(text).filename().string();
  if (name.empty() || name == "." || name == "..") name = "meeting";
  return name;
}

// "<last name>-<hash of the text>": the name every place of the folder takes in its root.
std::string hashed_name(const std::string& text) { return fmt::format("{}-{:016x}", last_name(text), fnv1a(text)); }

bool present(const fs::path& place) {
  std::error_code ec;
  return fs::symlink_status(place, ec).type() != fs::file_type::not_found;
}

// The names the places had before they were named by the canonical folder, where they differ.
std::vector<fs::path> earlier_places(const fs::path& data_dir, const fs::path& meeting_folder) {
  std::vector<fs::path> places;
  const fs::path spelled_held = held_audio_root(data_dir) / hashed_name(spelled_text(meeting_folder));
  if (spelled_held != held_audio_dir(data_dir, meeting_folder)) places.push_back(spelled_held);
  places.push_back(per_source_audio_root(data_dir) / last_name(spelled_text(meeting_folder)));
  return places;
}

std::vector<fs::path> places_beside(const fs::path& data_dir, const fs::path& meeting_folder) {
  auto places = file_places(data_dir, meeting_folder);
  places.erase(places.begin());
  return places;
}

// The places that meetings other than the one in `folder` map to: those of `others` and of the
// live recordings. A folder that is `folder` itself (in another spelling) is this meeting's; a
// live recording's never is. Every place is named after a folder's last name, so only folders of
// the same last name are looked at closely.
std::vector<fs::path> places_of_others(const fs::path& data_dir, const fs::path& folder, const std::vector<fs::path>& others) {
  const fs::path own = canonical_folder(folder);
  const std::string names[] = {last_name(spelled_text(folder)), last_name(own.native())};
  auto same_name = [&](const fs::path& other) {
    const std::string name = last_name(spelled_text(other));
    return name == names[0] || name == names[1];
  };
  std::vector<fs::path> places;
  auto add = [&](const fs::path& other) {
    for (auto& place : places_beside(data_dir, other)) places.push_back(std::move(place));
  };
  for (const auto& other : others) {
    if (!other.empty() && same_name(other) && canonical_folder(other) != own) add(other);
  }
  for (const auto& other : live_folders()) {
    if (same_name(other)) add(other);
  }
  return places;
}

bool among(const std::vector<fs::path>& places, const fs::path& place) { return std::find(places.begin(), places.end(), place) != places.end(); }

struct LiveRegistry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, fs::path> folders;
};

LiveRegistry& live_registry() {
  static LiveRegistry registry;
  return registry;
}

}  // namespace

fs::path canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return fs::path(without_final_slash(resolved.native()));
}

fs::path held_audio_root(const fs::path& data_dir) { return data_dir / "held-audio"; }

fs::path held_audio_dir(const fs::path& data_dir, const fs::path& meeting_folder) {
  return held_audio_root(data_dir) / hashed_name(canonical_folder(meeting_folder).native());
}

fs::path per_source_audio_root(const fs::path& data_dir) { return data_dir / "tmp_diarization"; }

fs::path per_source_audio_dir(const fs::path& data_dir, const fs::path& meeting_folder) {
  return per_source_audio_root(data_dir) / hashed_name(canonical_folder(meeting_folder).native());
}

fs::path held_audio_found(const fs::path& data_dir, const fs::path& meeting_folder) {
  const fs::path place = held_audio_dir(data_dir, meeting_folder);
  const fs::path spelled = held_audio_root(data_dir) / hashed_name(spelled_text(meeting_folder));
  if (spelled != place && present(spelled) && !present(place)) {
    std::error_code ec;
    fs::rename(spelled, place, ec);
    if (ec) return spelled;
  }
  return place;
}

std::optional<fs::path> per_source_audio_found(const fs::path& data_dir, const fs::path& meeting_folder) {
  if (const fs::path place = per_source_audio_dir(data_dir, meeting_folder); present(place)) return place;
  if (const fs::path by_name = per_source_audio_root(data_dir) / last_name(spelled_text(meeting_folder)); present(by_name)) return by_name;
  return std::nullopt;
}

std::vector<fs::path> file_places(const fs::path& data_dir, const fs::path& meeting_folder) {
  // A relative data folder would name places under whatever the working folder is.
  if (data_dir.empty()) return {meeting_folder};
  std::vector<fs::path> places = {meeting_folder, held_audio_dir(data_dir, meeting_folder), per_source_audio_dir(data_dir, meeting_folder)};
  for (auto& place : earlier_places(data_dir, meeting_folder)) places.push_back(std::move(place));
  return places;
}

std::vector<fs::path> remove_places_beside(const fs::path& data_dir, const fs::path& meeting_folder, const std::vector<fs::path>& other_folders) {
  const auto theirs = places_of_others(data_dir, meeting_folder, other_folders);
  std::vector<fs::path> left;
  for (const auto& place : places_beside(data_dir, meeting_folder)) {
    if (!present(place) || among(theirs, place)) continue;
    std::error_code ec;
    fs::remove_all(place, ec);
    if (present(place)) left.push_back(place);
  }
  return left;
}

std::vector<fs::path> move_places_beside(const fs::path& data_dir, const fs::path& old_folder, const fs::path& new_folder,
                                         const std::vector<fs::path>& other_folders) {
  if (data_dir.empty()) return {};
  // Each earlier place goes to the place of its kind under the new folder's name.
  const fs::path held = held_audio_dir(data_dir, new_folder), per_source = per_source_audio_dir(data_dir, new_folder);
  std::vector<std::pair<fs::path, fs::path>> moves = {{held_audio_dir(data_dir, old_folder), held},
                                                      {per_source_audio_dir(data_dir, old_folder), per_source}};
  for (const auto& place : earlier_places(data_dir, old_folder)) moves.emplace_back(place, place.parent_path() == held.parent_path() ? held : per_source);
  const auto theirs = places_of_others(data_dir, old_folder, other_folders);
  std::vector<fs::path> left;
  for (const auto& [from, to] : moves) {
    if (from == to || !present(from) || among(theirs, from)) continue;
    std::error_code ec;
    // A place of the new name may be another meeting's (two folders of one name): it stays, and
    // this one goes, as does one that cannot move, since its name is what must not remain.
    if (!present(to)) {
      fs::create_directories(to.parent_path(), ec);
      fs::rename(from, to, ec);
    }
    if (present(from)) fs::remove_all(from, ec);
    if (present(from)) left.push_back(from);
  }
  return left;
}

LiveFolder::LiveFolder(const fs::path& folder) {
  auto& registry = live_registry();
  std::lock_guard lock(registry.mutex);
  id_ = registry.next++;
  registry.folders.emplace(id_, canonical_folder(folder));
}

LiveFolder::LiveFolder(LiveFolder&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

LiveFolder& LiveFolder::operator=(LiveFolder&& other) noexcept {
  if (this != &other) {
    LiveFolder gone(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

LiveFolder::~LiveFolder() {
  if (id_ == 0) return;
  auto& registry = live_registry();
  std::lock_guard lock(registry.mutex);
  registry.folders.erase(id_);
}

std::vector<fs::path> live_folders() {
  auto& registry = live_registry();
  std::lock_guard lock(registry.mutex);
  std::vector<fs::path> folders;
  for (const auto& [id, folder] : registry.folders) folders.push_back(folder);
  return folders;
}

}  // namespace brisel_core::recording::meeting_places
