#include "database/kept_copies_removal.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "database/connection.h"
#include "database/kept_copies.h"
#include "database/manager.h"
#include "database/secure_delete.h"
#include "database/text_index.h"
#include "database/wal_checkpoint.h"
#include "log/log.h"
#include "recording/atomic_file.h"

namespace brisel_core::database::kept_copies {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRemovalTarget = "brisel_core::database::kept_copies";
// The meetings whose removal the routine copies have still to follow, one id a line. Ids only:
// nothing in it says what the meetings held.
constexpr std::string_view kNoteName = "kept-copies-to-rewrite";
constexpr std::size_t kWindow = 1 << 20;

// Notes and rewrites one at a time: two removals must not rewrite one copy at once, nor write
// the note over each other.
std::mutex& copies_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::vector<std::string> read_note(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::ifstream in(data_dir / kNoteName);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

void write_note(const fs::path& data_dir, const std::set<std::string>& ids) {
  const fs::path note = data_dir / kNoteName;
  if (ids.empty()) {
    std::error_code ec;
    fs::remove(note, ec);
    return;
  }
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  if (auto written = recording::atomic_file::write_via(note, recording::atomic_file::unique_temporary_for(note), text); !written) {
    log::warn(kRemovalTarget, "Could not note the meetings the copies of the database must lose: {}", written.error());
  }
}

// The copy folders of `data_dir` whose name starts with `prefix`.
std::vector<fs::path> copy_folders(const fs::path& data_dir, std::string_view prefix) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(prefix) && !stamp_of(it->path()).empty() && fs::is_directory(fs::symlink_status(it->path(), kind))) {
      folders.push_back(it->path());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool folder_holds(const fs::path& folder, const std::function<bool(std::string_view)>& found, std::size_t overlap) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind) && file_holds(it->path(), found, overlap)) return true;
  }
  return false;
}

// A meeting's rows carry its id whole (its own row and every index on it do), so a copy that
// still holds any of the meeting holds its id.
bool holds_any(const fs::path& folder, const std::vector<std::string>& ids) {
  std::size_t longest = 0;
  for (const auto& id : ids) longest = std::max(longest, id.size());
  return folder_holds(
      folder, [&](std::string_view window) { return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return window.find(id) != std::string_view::npos; }); },
      longest);
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Deletes the meetings' rows from the copy's own tables, whatever version of the schema it has:
// every table with a `meeting_id` column loses the meetings' rows (voice samples, which hold no
// words, only lose the reference, as in the database itself), deliveries also those whose payload
// names a meeting, then the meetings.
DbResult<void> delete_rows(Connection& c, const std::vector<std::string>& ids) {
  auto tables = c.fetch_all<std::string>(
      "SELECT m.name AS name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' AND p.name = 'meeting_id'", {},
      [](const Row& r) { return r.text("name"); });
  if (!tables) return std::unexpected(tables.error());
  return c.transaction([&](Connection& tx) -> DbResult<void> {
    for (const auto& id : ids) {
      for (const auto& table : *tables) {
        const std::string sql = table == "speaker_embeddings" ? "UPDATE speaker_embeddings SET meeting_id = NULL WHERE meeting_id = ?"
                                                              : "DELETE FROM " + quoted_name(table) + " WHERE meeting_id = ?";
        if (auto done = tx.execute(sql, {id}); !done) return std::unexpected(done.error());
        if (table == "webhook_deliveries") {
          if (auto done = tx.execute("DELETE FROM webhook_deliveries WHERE instr(payload, '\"meeting_id\":\"' || ? || '\"') > 0", {id}); !done) {
            return std::unexpected(done.error());
          }
        }
      }
      if (auto done = tx.execute("DELETE FROM meetings WHERE id = ?", {id}); !done) return std::unexpected(done.error());
      // The deletion marks the meeting's folder as still to go (its path names what the copy
      // must lose); the copy has no files to remove.
      if (std::ranges::find(*tables, "meeting_removals") != tables->end()) {
        if (auto done = tx.execute("DELETE FROM meeting_removals WHERE meeting_id = ?", {id}); !done) return std::unexpected(done.error());
      }
    }
    return {};
  });
}

// The copy without the meetings: their rows deleted, then the file rebuilt and its log folded in
// and emptied, so that neither the file's free pages nor the log keep them. The error says why it
// could not be.
std::expected<void, std::string> rewrite(const fs::path& folder, const std::vector<std::string>& ids) {
  const fs::path file = folder / DatabasePaths(folder).database.filename();
  if (!plain_file(file)) return std::unexpected(std::string("it holds no database file"));
  {
    OpenOptions options;
    options.create = false;
    auto opened = Connection::open(file.string(), options);
    if (!opened) return std::unexpected(opened.error().display());
    Connection& c = **opened;
    SecureDelete overwriting(c);
    if (auto deleted = delete_rows(c, ids); !deleted) return std::unexpected(deleted.error().display());
    if (auto merged = forget_removed_text(c); !merged) return std::unexpected(merged.error().display());
    if (auto vacuumed = c.execute("VACUUM"); !vacuumed) return std::unexpected(vacuumed.error().display());
    if (!checkpoint_truncate(c, *sync::system_clock())) return std::unexpected(std::string("its log could not be emptied"));
  }
  if (holds_any(folder, ids)) return std::unexpected(std::string("it still holds them after the rewrite"));
  return {};
}

// The routine copies follow the removal of `gone`; the damaged ones that hold one are counted.
AfterRemoval forget_in_copies(const fs::path& data_dir, const std::vector<std::string>& gone) {
  AfterRemoval result;
  if (gone.empty()) return result;
  for (const auto& folder : copy_folders(data_dir, kCopyPrefix)) {
    if (!holds_any(folder, gone)) continue;
    auto rewritten = rewrite(folder, gone);
    if (rewritten) {
      ++result.rewritten;
      continue;
    }
    log::warn(kRemovalTarget, "The copy of the database {} could not be rewritten without the removed meetings ({}); it is removed",
              folder.filename().string(), rewritten.error());
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
      result.failures.push_back(folder.filename().string() + ": " + ec.message());
    } else {
      ++result.removed;
    }
  }
  for (const auto& folder : copy_folders(data_dir, kDamagedPrefix)) {
    if (!holds_any(folder, gone)) continue;
    ++result.damaged_holding;
    result.damaged_folders.push_back(folder);
  }
  if (result.damaged_holding > 0) {
    log::warn(kRemovalTarget, "{} copy(ies) of a database that failed to open still hold removed meetings; they are kept", result.damaged_holding);
  }
  for (const auto& failure : result.failures) log::warn(kRemovalTarget, "A copy of the database was not removed: {}", failure);
  return result;
}

// Of `ids`, those `live` no longer holds, and those it could not say about.
struct Sorted {
  std::vector<std::string> gone;
  std::vector<std::string> unknown;
};

Sorted sort_by_live(Pool& live, const std::vector<std::string>& ids) {
  Sorted sorted;
  auto conn = live.acquire();
  for (const auto& id : ids) {
    if (!conn) {
      sorted.unknown.push_back(id);
      continue;
    }
    auto there = (*conn)->fetch_optional<int>("SELECT 1 AS one FROM meetings WHERE id = ?", {id}, [](const Row&) -> DbResult<int> { return 1; });
    if (!there) sorted.unknown.push_back(id);
    else if (!*there) sorted.gone.push_back(id);
  }
  return sorted;
}

// Finishes `ids` with the note held: the ones gone from `live` are forgotten by the copies, and
// every id that was decided leaves the note.
AfterRemoval finish_locked(const fs::path& data_dir, Pool& live, const std::vector<std::string>& ids) {
  const auto sorted = sort_by_live(live, ids);
  auto result = forget_in_copies(data_dir, sorted.gone);
  auto note = read_note(data_dir);
  std::set<std::string> left(note.begin(), note.end());
  for (const auto& id : ids) left.erase(id);
  left.insert(sorted.unknown.begin(), sorted.unknown.end());
  write_note(data_dir, left);
  return result;
}

}  // namespace

bool file_holds(const fs::path& file, const std::function<bool(std::string_view)>& found, std::size_t overlap) {
  std::ifstream in(file, std::ios::binary);
  std::string window;
  std::vector<char> step(kWindow);
  while (in) {
    in.read(step.data(), static_cast<std::streamsize>(step.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(step.data(), got);
    if (found(window)) return true;
    if (window.size() > overlap) window.erase(0, window.size() - overlap);
  }
  return false;
}

Forgetting::Forgetting(fs::path data_dir, std::vector<std::string> meeting_ids) : data_dir_(std::move(data_dir)), ids_(std::move(meeting_ids)) {
  if (data_dir_.empty() || ids_.empty()) return;
  std::lock_guard lock(copies_mutex());
  // Routine copies are made only as a start opens the database, before anything is removed: with
  // none now, none will hold these meetings, and there is nothing to finish after a crash.
  if (copy_folders(data_dir_, kCopyPrefix).empty()) return;
  auto note = read_note(data_dir_);
  std::set<std::string> all(note.begin(), note.end());
  const auto before = all.size();
  all.insert(ids_.begin(), ids_.end());
  if (all.size() != before) write_note(data_dir_, all);
}

AfterRemoval Forgetting::finish(Pool& live) {
  if (data_dir_.empty() || ids_.empty()) return {};
  std::lock_guard lock(copies_mutex());
  return finish_locked(data_dir_, live, std::exchange(ids_, {}));
}

AfterRemoval finish_noted(const fs::path& data_dir, Pool& live) {
  if (data_dir.empty()) return {};
  std::lock_guard lock(copies_mutex());
  const auto noted = read_note(data_dir);
  if (noted.empty()) return {};
  return finish_locked(data_dir, live, noted);
}

AfterRemoval remove_routine_copies(const fs::path& data_dir, bool damaged_too, const std::function<bool(std::string_view)>& found,
                                   std::size_t overlap) {
  AfterRemoval result;
  if (data_dir.empty()) return result;
  std::lock_guard lock(copies_mutex());
  for (const auto& failure : DatabaseManager::remove_copies(data_dir, /*keep_damaged=*/!damaged_too)) result.failures.push_back(failure);
  if (!damaged_too && found) {
    for (const auto& folder : copy_folders(data_dir, kDamagedPrefix)) {
      if (folder_holds(folder, found, overlap)) ++result.damaged_holding;
    }
  }
  return result;
}

}  // namespace brisel_core::database::kept_copies
