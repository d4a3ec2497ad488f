// How long meetings and their recordings stay, one meeting or one folder at a time: the settings,
// the meetings as retention sees them, their audio files, and the one rule that confines every
// deletion of meeting files to the recordings folders. The passes over all meetings are in
// retention_sweep.h. Nothing is kept in memory: the settings live in `app_settings`, a hold in
// `meetings.held_at`, the files in the meeting folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::settings::retention {

inline constexpr std::string_view kRetentionTarget = "brisel_core::settings::retention";

// How long something stays: 7, 30 or 90 days, or for good.
class Period {
 public:
  enum Value : std::uint8_t { SevenDays, ThirtyDays, NinetyDays, Keep };
  constexpr Period(Value value = Keep) : value_(value) {}

  // "7d", "30d", "90d" or "keep", exactly (no trimming, no other letter case); nothing otherwise.
  static std::optional<Period> parse(std::string_view text);
  // 604,800, 2,592,000 or 7,776,000 s; nothing for keep.
  std::optional<std::chrono::seconds> duration() const;
  // The text form, also the JSON form.
  std::string_view text() const;

  Value value() const { return value_; }
  bool operator==(const Period&) const = default;

 private:
  Value value_;
};

struct RetentionSettings {
  Period audio;  // how long a meeting's audio files stay
  Period text;   // how long the meeting itself stays
  bool delete_audio_after_outcome = false;

  // {"audio":"7d","text":"keep","deleteAudioAfterOutcome":false}
  void write_json(std::string& out) const;
};

// The settings under "retention_audio", "retention_text" and "delete_audio_after_outcome"; a key
// that is missing, unreadable or not a valid value gives its default (keep, keep, off).
RetentionSettings load_settings(database::Pool& pool);

// Writes the values given, in the order audio, text, flag. A text that is not a period fails with
// "Unknown period: <text>" and writes nothing more (a value written before stays); a failed write
// fails with the database error's text.
std::expected<void, std::string> set_retention(database::Pool& pool, const std::optional<std::string>& audio,
                                               const std::optional<std::string>& text, std::optional<bool> delete_audio_after_outcome);

// One meeting as retention sees it.
struct Row {
  std::string id;
  std::string title;
  database::DateTimeUtc created_at{};
  std::optional<std::string> started_at;
  std::optional<std::string> folder_path;
  std::optional<std::string> held_at;  // held when present, whatever it holds
  // The recording the meeting was saved from: only that recording's pieces are the meeting's audio
  // (metadata_file::pieces_are_of), whatever else lies at the folder's name.
  std::optional<std::string> recording_id;

  bool held() const { return held_at.has_value(); }
  // `started_at` when it reads as RFC 3339 (any offset), else `created_at`.
  database::DateTimeUtc start() const;
  // The meeting folder, when the row names one that can be a path (no control character).
  std::optional<std::filesystem::path> folder() const;
  // Whether what lies at the folder's name is the meeting's own to remove: its pieces are of the
  // recording the meeting was saved from, or of no known recording. Another recording's folder
  // that took the name (the user gave it the name of this meeting's, deleted before) is not.
  bool holds_its_own() const;
  // The audio files directly in the meeting folder; none without a folder.
  std::vector<std::filesystem::path> audio_files() const;
};

// Every meeting, in the table's own order; a row that cannot be decoded fails the listing.
database::DbResult<std::vector<Row>> rows(database::Pool& pool);

// The folders the rows name: what a removal of one meeting's places beside its folder must leave
// to the others (meeting_places::remove_places_beside).
std::vector<std::filesystem::path> folders_of(const std::vector<Row>& rows);

// Every meeting's id, folder and hold, the rest of each row left empty: what the decisions about
// shared folders need, read on a connection the caller holds. Nothing else is read, so an odd
// value elsewhere in a row cannot stop them.
database::DbResult<std::vector<Row>> folder_rows(database::Connection& connection);

// The meeting `id` as it is now (nothing when it is gone): a pass reads a meeting again before it
// deletes anything of it, since a hold may have been set after its listing.
database::DbResult<std::optional<Row>> find_row(database::Pool& pool, std::string_view id);

// Whether the meeting `id` is held now; false when it is not there.
database::DbResult<bool> is_held(database::Pool& pool, std::string_view id);
database::DbResult<bool> is_held(database::Connection& connection, std::string_view id);

// Which meetings use which folder. Two meetings can name the same folder (a recording saved
// twice, a folder given by hand), and deleting one meeting's files must not take those the other
// still keeps. Each folder is resolved once, when this is made, to its absolute form with links,
// "." and ".." resolved as far as it exists; `rows` must outlive this.
class FolderUsers {
 public:
  explicit FolderUsers(const std::vector<Row>& rows);
  // The rows other than `except_id` whose folder is `folder`, or also lies below it when `nested`
  // (for a removal that takes the whole tree).
  std::vector<const Row*> of(const std::filesystem::path& folder, std::string_view except_id, bool nested) const;

 private:
  std::vector<std::pair<const Row*, std::filesystem::path>> folders_;
};

// Whether `period` has run out for `row` at `now`: it has a duration and the age is strictly
// greater than it.
bool expires(Period period, const Row& row, database::DateTimeUtc now);

// The folders inside which meeting files may be deleted, in order (the same folder may be twice).
using Roots = std::vector<std::filesystem::path>;

// The regular files (links to them count) directly in `folder` whose lower-cased extension is an
// audio extension, in listing order, but for audio a removal run set aside
// (retention_set_aside.h); none when the folder cannot be listed.
std::vector<std::filesystem::path> audio_files_in(const std::filesystem::path& folder);

// Whether `path`, with links and "." and ".." resolved, lies strictly below a root resolved the
// same way. A root itself is not inside; a path that cannot be resolved is not inside; a root
// that cannot be resolved is skipped.
bool inside_roots(const std::filesystem::path& path, const Roots& roots);

// Removes the row's audio files (a link goes, its target stays) when its folder is the program's
// (own_folder); each failure is logged as a warning. Returns the number removed.
std::size_t delete_audio(const Row& row, const Roots& roots);

// What removing a meeting's audio did: the audio files removed from its folder, and the places
// beside the folder (held and per-source audio) that are still there afterwards.
struct AudioRemoval {
  std::size_t files = 0;
  std::vector<std::filesystem::path> left;
};

// Removes the meeting's audio wherever it lies: the audio files directly in its folder (as
// delete_audio does), what a removal run set aside of it (retention_set_aside.h), and its held and
// per-source audio under `data_dir`
// (recording/meeting_places.h), which would otherwise be joined back into the folder or kept for
// a separation of audio the meeting no longer has. Every removal of a meeting's audio goes through
// here; the caller has made sure that no other meeting still keeps the folder. A place beside it
// that one of `other_folders` (the other meetings' folders, folders_of) maps to stays, as
// meeting_places::remove_places_beside keeps it. Without a data folder, the folder's audio alone.
AudioRemoval remove_meeting_audio(const Row& row, const Roots& roots, const std::filesystem::path& data_dir,
                                  const std::vector<std::filesystem::path>& other_folders);

// The meetings a removal step on `row` covers (retention_lock.h): the meeting, then every other
// one whose folder is its folder or lies inside it, whose hold keeps those files.
std::vector<std::string> step_ids(const Row& row, const FolderUsers& users);

// Removes what a meeting wrote into its folder (audio, Markdown and JSON files directly in it,
// the audio a removal run set aside there among them, and its ".checkpoints" folder), then the
// folder when it is left empty. Anything else stays.
// A folder that is not the program's (own_folder) is not touched (a warning says so); nor is
// anything at the path that is not a folder (a file, a pipe, a link to a file). Other failures are
// ignored.
void remove_session_files(const std::filesystem::path& folder, const Roots& roots);

// A meeting folder the program may rewrite, rename and remove, as own_folder found it.
struct OwnFolder {
  std::filesystem::path real;  // with links, "." and ".." resolved: what is acted on
  bool inside = false;         // strictly inside a recordings folder of today
};

// The one rule for which meeting folders are the program's to rewrite, rename and remove, whoever
// asks (an erasure, the single delete, delete-everything, retention's passes and the free-up). Inside today's recordings folders every
// meeting folder is. Outside them (a recordings folder the user has since left, a folder the
// recording followed when it was moved) a folder is only while it holds nothing but what a
// meeting writes there: audio, Markdown and JSON files and its ".checkpoints" folder; the stored
// path itself must be that folder, not a link to one. Never a recordings folder itself, nor a
// folder that holds one, nor one whose live mark (recording/live_mark.h) says a recording still
// writes there. None for a path that is missing, not a folder, or cannot be read.
std::optional<OwnFolder> own_folder(const std::filesystem::path& folder, const Roots& roots);

// As remove_session_files, on a folder own_folder gave.
void remove_session_files(const OwnFolder& folder);

// The bytes of every file in `folder` and below. A link to a folder is followed, but no folder is
// counted twice, so a loop of links ends; any other link counts as itself. What cannot be read
// counts 0.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// `path` as a log line shows it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace brisel_core::settings::retention
