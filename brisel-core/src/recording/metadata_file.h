// The one way to change a meeting folder's "metadata.json". Several writers share the file (the
// recording saver, the outcome writer, the meeting data commands), each owning some of its keys:
// every change runs under one lock per folder, starts from the file as it is on disk, and is
// written through a temporary name of its own and a rename, so that no writer loses another's
// keys and no reader sees half a file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::recording::metadata_file {

inline constexpr std::string_view kMetadataFile = "metadata.json";
// The largest file read as one (the program's own are a few kilobytes): a larger one, or one that
// is not a regular file (a FIFO, a device, a link at the name), is read as Unreadable.
inline constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

// Changes the file under the folder's lock: `change` gets the current object (an empty one when
// the file is missing or not a JSON object) and edits it in place; the result is written
// pretty-printed with two-space indentation, keys in the object's order, no final line feed.
// A failing `change` writes nothing. The error is the change's or the system's text.
std::expected<void, std::string> update(const std::filesystem::path& folder,
                                        const std::function<std::expected<void, std::string>(nlohmann::ordered_json&)>& change);

// What `update_found` found on disk before the change.
enum class Found {
  Missing,     // no such file
  Unreadable,  // the file could not be read, or is not JSON
  Object,      // a JSON object
  OtherValue,  // JSON, but not an object
};

// As `update`, for writers that treat those cases differently: `change` gets the file's JSON value
// as it is (null when Missing or Unreadable) and what was found, and may replace the value by any
// JSON value. The rest is as `update`.
std::expected<void, std::string> update_found(
    const std::filesystem::path& folder, const std::function<std::expected<void, std::string>(nlohmann::ordered_json&, Found)>& change);

// Runs `work` under the folder's lock, for a writer that replaces the file whole by its own means
// (its own temporary name and one rename) and must not lose another writer's change.
void with_lock(const std::filesystem::path& folder, const std::function<void()>& work);

// `value` with the keys of every object in it, at any depth, in ascending byte order.
nlohmann::ordered_json with_sorted_keys(const nlohmann::ordered_json& value);

// Reads the file as it is (no lock needed: it is only ever replaced whole). Fails when it is
// missing, unreadable (as update_found's Unreadable) or not a JSON object.
std::expected<nlohmann::ordered_json, std::string> read(const std::filesystem::path& folder);

inline constexpr std::string_view kRecordingKey = "recording_id";
// The name the recording's folder had when it began (its pages' copy names it so).
inline constexpr std::string_view kFirstFolderKey = "first_folder";

// The recording whose pieces the folder holds (its checkpoints, its audio): the identity its saver
// wrote at its start (RecordingPlaces::recording). None for a folder without a readable file, and
// for one a recording wrote before that identity was kept.
std::optional<std::string> recording_of(const std::filesystem::path& folder);

// Whether the folder's pieces are those of the meeting saved from `recording` (its row's
// recording_id): pieces of no known recording are the meeting's as they always were; pieces of a
// recording are only the meeting's saved from that recording, never another meeting's whose row
// names the folder by the same name.
bool pieces_are_of(const std::filesystem::path& folder, const std::optional<std::string>& recording);

}  // namespace brisel_core::recording::metadata_file
