#include "settings/meeting_removals.h"

#include <system_error>

#include "database/secure_delete.h"
#include "log/log.h"
#include "recording/meeting_places.h"
#include "settings/retention_lock.h"
#include "text/path_text.h"

namespace brisel_core::settings::meeting_removals {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::DbResult;

bool there(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

// The mark holds the folder's path, which may name a person being erased: what is deleted is
// overwritten in the file, as the meeting's own row was.
void clear(Connection& c, std::string_view meeting_id) {
  database::SecureDelete overwriting(c);
  if (auto gone = c.execute("DELETE FROM meeting_removals WHERE meeting_id = ?", {meeting_id}); !gone) {
    log::warn(retention::kRetentionTarget, "removal: the mark of meeting {} stays: {}", meeting_id, gone.error().display());
  }
}

}  // namespace

DbResult<std::vector<Pending>> list(Connection& c) {
  // A mark whose meeting has a row again (an id given back, as a test or a restored copy may) is
  // not a deleted meeting's: that row owns the folder now.
  return c.fetch_all<Pending>("SELECT meeting_id, folder_path, recording_id FROM meeting_removals WHERE meeting_id NOT IN (SELECT id FROM meetings)", {},
                              [](const database::Row& row) -> DbResult<Pending> {
    auto id = row.text("meeting_id");
    if (!id) return std::unexpected(id.error());
    auto folder = row.text("folder_path");
    if (!folder) return std::unexpected(folder.error());
    auto recording = row.optional_text("recording_id");
    if (!recording) return std::unexpected(recording.error());
    return Pending{std::move(*id), std::move(*folder), std::move(*recording)};
  });
}

bool folder_named(Connection& c, const fs::path& folder) {
  std::vector<std::string> forms;
  for (const fs::path& form : {recording::meeting_places::canonical_folder(folder), folder}) {
    if (auto text = text::path_to_text(form); text && (forms.empty() || forms.front() != *text)) forms.push_back(std::move(*text));
  }
  // A name that cannot be stored is no row's.
  for (const auto& text : forms) {
    auto count = c.fetch_one<std::int64_t>(
        "SELECT (SELECT COUNT(*) FROM meetings WHERE folder_path = ?1) + (SELECT COUNT(*) FROM meeting_removals WHERE folder_path = ?1) AS n", {text},
        [](const database::Row& row) { return row.integer("n"); });
    if (!count || *count > 0) return true;
  }
  return false;
}

void settle(Connection& c, std::string_view meeting_id, const fs::path& folder, bool places_left, bool theirs) {
  if (theirs || (!places_left && !there(folder))) clear(c, meeting_id);
}

Finished finish(Connection& c, const Pending& pending, const retention::Roots& roots, const fs::path& data_dir) {
  Finished done;
  const auto folder = text::path_from_text(pending.folder_path);
  if (!folder) {
    // Not a path anything could have been written under.
    clear(c, pending.meeting_id);
    return done;
  }
  // Read now: a meeting saved since into the same folder owns it.
  auto others = retention::folder_rows(c);
  if (!others) {
    log::warn(retention::kRetentionTarget, "removal: the files of meeting {} are left for now: {}", pending.meeting_id, others.error().display());
    done.left.push_back(*folder);
    return done;
  }
  const retention::FolderUsers users(*others);
  if (!users.of(*folder, {}, /*nested=*/false).empty()) {
    log::info(retention::kRetentionTarget, "removal: the folder of meeting {} is another meeting's now; it stays", pending.meeting_id);
    done.theirs = true;
    clear(c, pending.meeting_id);
    return done;
  }
  if (!users.of(*folder, {}, /*nested=*/true).empty()) {
    // Its files at the top may be told from the inner meeting's only by whoever removes it.
    log::info(retention::kRetentionTarget, "removal: the folder of meeting {} holds another meeting's; it stays for now", pending.meeting_id);
    done.left.push_back(*folder);
    return done;
  }
  // What lies at the name now is another recording's (the user gave a recording's folder the name
  // of this meeting's, deleted before): it is not this meeting's to remove, nor are the places
  // named after it.
  retention::Row gone;
  gone.id = pending.meeting_id;
  gone.folder_path = pending.folder_path;
  gone.recording_id = pending.recording_id;
  if (there(*folder) && !gone.holds_its_own()) {
    log::info(retention::kRetentionTarget, "removal: the folder of meeting {} holds another recording's pieces now; it stays", pending.meeting_id);
    done.theirs = true;
    clear(c, pending.meeting_id);
    return done;
  }
  done.left = retention::remove_meeting_audio(gone, roots, data_dir, retention::folders_of(*others)).left;
  if (there(*folder)) retention::remove_session_files(*folder, roots);
  if (there(*folder)) done.left.push_back(*folder);
  if (done.left.empty()) {
    clear(c, pending.meeting_id);
  } else {
    log::warn(retention::kRetentionTarget, "removal: {} file place(s) of meeting {} could not be removed; they are tried again", done.left.size(),
              pending.meeting_id);
  }
  return done;
}

std::size_t finish_all(Connection& c, const retention::Roots& roots, const fs::path& data_dir) {
  auto marks = list(c);
  if (!marks) {
    log::warn(retention::kRetentionTarget, "removal: the files of deleted meetings are left for now: {}", marks.error().display());
    return 0;
  }
  std::size_t left = 0;
  for (const auto& pending : *marks) {
    const auto step = retention::REMOVAL.removal({pending.meeting_id});
    left += finish(c, pending, roots, data_dir).left.size();
    log::info(retention::kRetentionTarget, "removal: finished what the removal of meeting {} had left", pending.meeting_id);
  }
  return left;
}

std::size_t finish_all(database::Pool& pool, const retention::Roots& roots, const fs::path& data_dir) {
  auto connection = pool.acquire();
  if (!connection) {
    log::warn(retention::kRetentionTarget, "removal: the files of deleted meetings are left for now: {}", connection.error().display());
    return 0;
  }
  return finish_all(**connection, roots, data_dir);
}

}  // namespace brisel_core::settings::meeting_removals
