#include "settings/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <utility>

#include "database/models/json_writer.h"
#include "log/log.h"
#include "recording/live_mark.h"
#include "recording/meeting_places.h"
#include "recording/metadata_file.h"
#include "settings/kv.h"
#include "settings/retention_set_aside.h"
#include "sync/clock.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace brisel_core::settings::retention {
namespace fs = std::filesystem;
namespace {

using database::DateTimeUtc;

constexpr std::string_view kAudioKey = "retention_audio";
constexpr std::string_view kTextKey = "retention_text";
constexpr std::string_view kAfterOutcomeKey = "delete_audio_after_outcome";

constexpr std::array<std::string_view, 12> kAudioExtensions = {"mp4", "m4a", "wav", "mp3", "ogg", "aac", "caf", "mkv", "wma", "flac", "opus", "webm"};

// The extension without its dot, lower-cased; empty for a name without one (".profile" has none).
// Only ASCII letters change: every extension compared against is ASCII, and no other letter
// lower-cases into one of them.
std::string lower_extension(const fs::path& path) {
  std::string ext = text::ascii_lower(text::replace_invalid_utf8(path.extension().string()));
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

bool audio_extension(const std::string& ext) { return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end(); }

// The canonical form of `path` when it lies strictly inside a root; every deletion works on
// this form, so what is removed is what was checked.
std::optional<fs::path> resolve_inside(const fs::path& path, const Roots& roots) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& root : roots) {
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) continue;
    if (text::is_strictly_inside(resolved, resolved_root)) return resolved;
  }
  return std::nullopt;
}

// Removes one entry (a link itself, never its target). A file already gone is an error too: the
// caller counts only what it removed.
std::error_code remove_entry(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

}  // namespace

std::optional<Period> Period::parse(std::string_view text) {
  if (text == "7d") return Period(SevenDays);
  if (text == "30d") return Period(ThirtyDays);
  if (text == "90d") return Period(NinetyDays);
  if (text == "keep") return Period(Keep);
  return std::nullopt;
}

std::optional<std::chrono::seconds> Period::duration() const {
  switch (value_) {
    case SevenDays: return std::chrono::seconds(604'800);
    case ThirtyDays: return std::chrono::seconds(2'592'000);
    case NinetyDays: return std::chrono::seconds(7'776'000);
    case Keep: break;
  }
  return std::nullopt;
}

std::string_view Period::text() const {
  switch (value_) {
    case SevenDays: return "7d";
    case ThirtyDays: return "30d";
    case NinetyDays: return "90d";
    case Keep: break;
  }
  return "keep";
}

void RetentionSettings::write_json(std::string& out) const {
  database::models::json::ObjectWriter w(out);
  w.text("audio", audio.text()).text("text", text.text()).boolean("deleteAudioAfterOutcome", delete_audio_after_outcome);
  w.close();
}

RetentionSettings load_settings(database::Pool& pool) {
  auto period = [&](std::string_view key) {
    const auto stored = kv::get_setting(pool, key);
    const auto parsed = stored ? Period::parse(*stored) : std::nullopt;
    return parsed.value_or(Period::Keep);
  };
  RetentionSettings settings;
  settings.audio = period(kAudioKey);
  settings.text = period(kTextKey);
  settings.delete_audio_after_outcome = kv::get_setting(pool, kAfterOutcomeKey) == "true";
  return settings;
}

std::expected<void, std::string> set_retention(database::Pool& pool, const std::optional<std::string>& audio, const std::optional<std::string>& text,
                                               std::optional<bool> delete_audio_after_outcome) {
  for (const auto& [key, value] : {std::pair{kAudioKey, &audio}, std::pair{kTextKey, &text}}) {
    if (!*value) continue;
    const auto period = Period::parse(**value);
    if (!period) return std::unexpected("Unknown period: " + **value);
    if (auto written = kv::set_setting(pool, key, period->text()); !written) return std::unexpected(written.error().display());
  }
  if (delete_audio_after_outcome) {
    if (auto written = kv::set_setting(pool, kAfterOutcomeKey, *delete_audio_after_outcome ? "true" : "false"); !written) {
      return std::unexpected(written.error().display());
    }
  }
  return {};
}

DateTimeUtc Row::start() const {
  if (started_at) {
    if (auto parsed = database::parse_rfc3339(*started_at)) return *parsed;
  }
  return created_at;
}

std::optional<fs::path> Row::folder() const {
  if (!folder_path || folder_path->empty()) return std::nullopt;
  auto path = text::path_from_text(*folder_path);
  if (!path) return std::nullopt;
  return *path;
}

std::vector<fs::path> Row::audio_files() const {
  const auto path = folder();
  return path ? audio_files_in(*path) : std::vector<fs::path>{};
}

namespace {

constexpr std::string_view kRowColumns = "SELECT id, title, created_at, started_at, folder_path, held_at, recording_id FROM meetings";

database::DbResult<Row> decode_row(const database::Row& r) {
  Row row;
  auto id = r.text("id");
  if (!id) return std::unexpected(id.error());
  auto title = r.text("title");
  if (!title) return std::unexpected(title.error());
  auto created = r.time("created_at");
  if (!created) return std::unexpected(created.error());
  auto started = r.optional_text("started_at");
  if (!started) return std::unexpected(started.error());
  auto folder = r.optional_text("folder_path");
  if (!folder) return std::unexpected(folder.error());
  auto held = r.optional_text("held_at");
  if (!held) return std::unexpected(held.error());
  auto recording = r.optional_text("recording_id");
  if (!recording) return std::unexpected(recording.error());
  row.recording_id = std::move(*recording);
  row.id = std::move(*id);
  row.title = std::move(*title);
  row.created_at = *created;
  row.started_at = std::move(*started);
  row.folder_path = std::move(*folder);
  row.held_at = std::move(*held);
  return row;
}

// The form two folder paths are compared in; empty when the path cannot be made absolute.
fs::path comparable(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return {};
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // "a/b/" and "a/b" name one folder.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

database::DbResult<std::vector<Row>> rows(database::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<Row>(kRowColumns, {}, decode_row);
}

database::DbResult<std::vector<Row>> folder_rows(database::Connection& connection) {
  return connection.fetch_all<Row>("SELECT id, folder_path, held_at FROM meetings", {}, [](const database::Row& r) -> database::DbResult<Row> {
    Row row;
    auto id = r.text("id");
    if (!id) return std::unexpected(id.error());
    auto folder = r.optional_text("folder_path");
    if (!folder) return std::unexpected(folder.error());
    auto held = r.optional_text("held_at");
    if (!held) return std::unexpected(held.error());
    row.id = std::move(*id);
    row.folder_path = std::move(*folder);
    row.held_at = std::move(*held);
    return row;
  });
}

database::DbResult<std::optional<Row>> find_row(database::Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_optional<Row>(std::string(kRowColumns) + " WHERE id = ?", {id}, decode_row);
}

database::DbResult<bool> is_held(database::Connection& connection, std::string_view id) {
  auto held = connection.fetch_optional<bool>("SELECT held_at IS NOT NULL AS held FROM meetings WHERE id = ?", {id},
                                              [](const database::Row& r) -> database::DbResult<bool> {
                                                auto value = r.integer("held");
                                                if (!value) return std::unexpected(value.error());
                                                return *value != 0;
                                              });
  if (!held) return std::unexpected(held.error());
  return held->value_or(false);
}

database::DbResult<bool> is_held(database::Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return is_held(**conn, id);
}

std::vector<fs::path> folders_of(const std::vector<Row>& rows) {
  std::vector<fs::path> folders;
  for (const auto& row : rows) {
    if (auto folder = row.folder()) folders.push_back(std::move(*folder));
  }
  return folders;
}

FolderUsers::FolderUsers(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const auto folder = row.folder();
    if (!folder) continue;
    if (auto key = comparable(*folder); !key.empty()) folders_.emplace_back(&row, std::move(key));
  }
}

std::vector<const Row*> FolderUsers::of(const fs::path& folder, std::string_view except_id, bool nested) const {
  std::vector<const Row*> users;
  const fs::path key = comparable(folder);
  if (key.empty()) return users;
  for (const auto& [row, other] : folders_) {
    if (row->id == except_id) continue;
    if (other == key || (nested && text::is_strictly_inside(other, key))) users.push_back(row);
  }
  return users;
}

bool expires(Period period, const Row& row, DateTimeUtc now) {
  const auto length = period.duration();
  // Written so that nothing overflows: a start 300 years back is still a valid instant, but its
  // age in nanoseconds is not.
  return length && row.start() < now - *length;
}

std::vector<fs::path> audio_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // status() follows a link: a link to a regular file counts.
    if (!fs::is_regular_file(it->status(status_ec)) || status_ec) continue;
    // Audio a removal run set aside is no longer the meeting's to play, nor another run's to take.
    if (audio_extension(lower_extension(it->path())) && !set_aside_name(it->path().filename())) files.push_back(it->path());
  }
  return files;
}

bool inside_roots(const fs::path& path, const Roots& roots) { return resolve_inside(path, roots).has_value(); }

bool Row::holds_its_own() const {
  const auto at = folder();
  return !at || recording::metadata_file::pieces_are_of(*at, recording_id);
}

std::size_t delete_audio(const Row& row, const Roots& roots) {
  const auto folder = row.folder();
  if (!folder) return 0;
  // By the one rule of which folders are the program's: a meeting saved into a recordings folder
  // the user has since left, or followed out of one, loses its audio as any other does.
  const auto own = own_folder(*folder, roots);
  if (!own) return 0;
  // Another recording's pieces at the meeting's folder name are not the meeting's audio.
  if (!row.holds_its_own()) {
    log::info(kRetentionTarget, "retention: the folder of meeting {} holds another recording's pieces; its audio is left", row.id);
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& file : audio_files_in(own->real)) {
    if (auto ec = remove_entry(file)) {
      log::warn(kRetentionTarget, "retention: could not delete {}: {}", quoted(file), ec.message());
    } else {
      ++removed;
    }
  }
  return removed;
}

AudioRemoval remove_meeting_audio(const Row& row, const Roots& roots, const fs::path& data_dir, const std::vector<fs::path>& other_folders) {
  AudioRemoval done;
  // Nor are the places named after another recording's folder the meeting's.
  if (!row.holds_its_own()) return done;
  done.files = delete_audio(row, roots);
  const auto folder = row.folder();
  const auto own = folder ? own_folder(*folder, roots) : std::nullopt;
  remove_set_aside_of(row.id, own ? own->real : fs::path(), data_dir);
  if (folder && !data_dir.empty()) {
    done.left = recording::meeting_places::remove_places_beside(data_dir, *folder, other_folders);
  }
  return done;
}

std::vector<std::string> step_ids(const Row& row, const FolderUsers& users) {
  std::vector<std::string> ids{row.id};
  if (const auto folder = row.folder()) {
    for (const Row* other : users.of(*folder, row.id, /*nested=*/true)) ids.push_back(other->id);
  }
  return ids;
}

namespace {

bool meeting_file_name(const fs::path& name) {
  const std::string ext = lower_extension(name);
  return audio_extension(ext) || ext == "md" || ext == "json";
}

// A temporary file the program writes a meeting's file through and renames into place, left by a
// kill or a full disk before the rename: "." + the file's name (+ "." + a random part) + ".tmp" or
// ".partial", or the journal's "extras-journal.json.tmp".
bool leftover_temporary(const fs::path& path) {
  std::string name = path.filename().string();
  // The journal's temporary, and the mark of a recording that ended without removing it (own_folder
  // refuses a folder whose mark says a recording still writes there).
  if (name == "extras-journal.json.tmp" || name == recording::live_mark::kMarkFile) return true;
  if (name.size() < 2 || name.front() != '.') return false;
  for (const std::string_view suffix : {".tmp", ".partial"}) {
    if (!name.ends_with(suffix)) continue;
    const fs::path inner = name.substr(1, name.size() - 1 - suffix.size());
    return meeting_file_name(inner) || (inner.has_extension() && meeting_file_name(inner.stem()));
  }
  return false;
}

// What a meeting writes into its folder, seen without following a link: an audio, Markdown or
// JSON file (or what is left of one on its way into place; audio a removal run set aside keeps
// its extension), or its ".checkpoints" folder.
bool meeting_entry(const fs::path& path, const fs::file_status& status) {
  if (fs::is_regular_file(status)) return meeting_file_name(path) || leftover_temporary(path);
  return fs::is_directory(status) && path.filename() == ".checkpoints";
}

// Removes what a meeting wrote into the resolved folder, then the folder when it is empty.
void remove_meeting_entries(const fs::path& resolved) {
  std::error_code ec;
  // A meeting folder is a folder: a file named as one (another meeting's audio, say) stays.
  // The resolved path is never a link, so this looks at what would be removed.
  if (!fs::is_directory(fs::symlink_status(resolved, ec))) return;
  std::vector<fs::path> doomed;
  fs::directory_iterator it(resolved, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code status_ec;
      // Followed: a link to an audio file, or a linked ".checkpoints", is the meeting's entry.
      const auto status = it->status(status_ec);
      if (!status_ec && meeting_entry(it->path(), status)) doomed.push_back(it->path());
    }
  }
  // remove_all never follows a link: a linked ".checkpoints" loses the link, not its target.
  for (const auto& path : doomed) fs::remove_all(path, ec);
  // Only an empty folder goes; one that still holds anything stays, and rmdir removes nothing
  // else, whatever took the folder's place meanwhile.
  ::rmdir(resolved.c_str());
}

// Whether everything directly in the folder is what a meeting writes (links are not); false when
// it cannot be listed whole.
bool holds_only_meeting_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec || !meeting_entry(it->path(), status)) return false;
  }
  return true;
}

}  // namespace

void remove_session_files(const fs::path& folder, const Roots& roots) {
  const auto own = own_folder(folder, roots);
  if (!own) {
    log::warn(kRetentionTarget, "retention: not touching {}, outside the recordings folders", quoted(folder));
    return;
  }
  remove_meeting_entries(own->real);
}

void remove_session_files(const OwnFolder& folder) { remove_meeting_entries(folder.real); }

std::optional<OwnFolder> own_folder(const fs::path& folder, const Roots& roots) {
  std::error_code ec;
  fs::path given = fs::absolute(folder, ec);
  if (ec || given.empty()) return std::nullopt;
  // "a/b/" names the folder "b", as "a/b" does.
  while (!given.has_filename() && given.has_relative_path()) given = given.parent_path();
  const fs::path real = fs::canonical(given, ec);
  if (ec || !fs::is_directory(fs::status(real, ec))) return std::nullopt;
  bool inside = false;
  for (const auto& root : roots) {
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) continue;
    // A recordings folder, or one that holds one, holds other meetings' folders.
    if (real == resolved_root || text::is_strictly_inside(resolved_root, real)) return std::nullopt;
    inside = inside || text::is_strictly_inside(real, resolved_root);
  }
  // A folder a recording writes into is nobody's to remove or rename: this process's recording
  // until its page has saved it, or another copy's.
  if (const auto seen = recording::live_mark::look(real);
      seen == recording::live_mark::Seen::Ours || seen == recording::live_mark::Seen::Live) {
    return std::nullopt;
  }
  if (inside) return OwnFolder{real, true};
  // Outside, what the folder holds says whose it is: a folder the user keeps other things in is
  // not the program's, wherever a recording was once saved. A stored path the program wrote is
  // absolute; a relative one would be judged against whatever the working folder is.
  if (!folder.is_absolute() || !fs::is_directory(fs::symlink_status(given, ec)) || !holds_only_meeting_entries(real)) return std::nullopt;
  return OwnFolder{real, false};
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A folder reached twice (through a link, or a loop of links) is counted once.
    if (!counted.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      struct stat own{};
      if (::lstat(entry.c_str(), &own) != 0) continue;
      struct stat target{};
      if (S_ISDIR(own.st_mode) || (S_ISLNK(own.st_mode) && ::stat(entry.c_str(), &target) == 0 && S_ISDIR(target.st_mode))) {
        pending.push_back(entry);
      } else {
        total += static_cast<std::uint64_t>(own.st_size);
      }
    }
  }
  return total;
}

std::string quoted(const fs::path& path) {
  const std::string raw = text::replace_invalid_utf8(path.string());
  std::string out = "\"";
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brisel_core::settings::retention
