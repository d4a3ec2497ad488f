#include "settings/privacy/erasure_folders.h"

#include <optional>
#include <system_error>

#include "log/log.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::erasure {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::DbResult;
using database::Row;

// `stored` resolved as far as it exists, for comparing spellings of one place; none when it is
// not a usable path.
std::optional<fs::path> resolved(std::string_view stored) {
  auto path = text::path_from_text(stored);
  if (!path) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(*path, ec), ec);
  if (ec) return std::nullopt;
  if (!real.has_filename() && real.has_parent_path() && real != real.root_path()) real = real.parent_path();
  return real;
}

// Where `stored` lies in `folder` (both resolved): empty for the folder itself; none outside it.
std::optional<fs::path> place_in(std::string_view stored, const fs::path& folder) {
  auto real = resolved(stored);
  if (!real) return std::nullopt;
  if (*real == folder) return fs::path();
  if (!text::is_strictly_inside(*real, folder)) return std::nullopt;
  return real->lexically_relative(folder);
}

// A stored path that lies in a meeting folder the erasure may rename or whose files it may
// rename: the row, and where it lies in the folder.
struct Dependent {
  std::string_view table;  // "meetings" (folder_path) or "cloud_jobs" (audio_path)
  std::string meeting_id;
  fs::path place;
};

constexpr std::string_view kJobPaths = "SELECT meeting_id, audio_path FROM cloud_jobs WHERE audio_path IS NOT NULL";

// What the folder pass of `meeting` may do, from the other meetings' folders: nothing at all when
// a held meeting uses the same folder (its files are this folder's files); no new name for the
// folder when a held meeting lies inside it; otherwise the paths to bring along.
struct FolderPlan {
  bool touch = true;
  bool rename = true;
  std::vector<Dependent> dependents;
};

DbResult<FolderPlan> plan_folder(Connection& c, const MeetingRow& meeting, const fs::path& folder) {
  FolderPlan plan;
  auto others = retention::folder_rows(c);
  if (!others) return std::unexpected(others.error());
  const retention::FolderUsers users(*others);
  for (const auto* other : users.of(folder, meeting.id, /*nested=*/false)) {
    if (other->held()) {
      log::info(kErasureTarget, "erasure: the folder of session {} is left as it is: held session {} uses it", meeting.id, other->id);
      plan.touch = false;
      return plan;
    }
  }
  const auto real = resolved(*meeting.folder_path);
  for (const auto* other : users.of(folder, meeting.id, /*nested=*/true)) {
    auto place = real ? place_in(*other->folder_path, *real) : std::nullopt;
    if (other->held() || !place) {
      // Its path could not follow the folder (held, or spelt in a way that cannot be mapped).
      log::info(kErasureTarget, "erasure: the folder of session {} keeps its name: session {} lies in it", meeting.id, other->id);
      plan.rename = false;
      continue;
    }
    plan.dependents.push_back({"meetings", other->id, std::move(*place)});
  }
  if (!real) return plan;
  auto jobs = c.fetch_all<std::pair<std::string, std::string>>(kJobPaths, {}, [](const Row& row) -> DbResult<std::pair<std::string, std::string>> {
    auto id = row.text("meeting_id");
    if (!id) return std::unexpected(id.error());
    auto path = row.text("audio_path");
    if (!path) return std::unexpected(path.error());
    return std::pair{std::move(*id), std::move(*path)};
  });
  if (!jobs) return std::unexpected(jobs.error());
  for (auto& [id, path] : *jobs) {
    if (auto place = place_in(path, *real); place && !place->empty()) plan.dependents.push_back({"cloud_jobs", std::move(id), std::move(*place)});
  }
  return plan;
}

// Where `place` is once the pass is done: the folder at its new location, a file in it under its
// new name; none when neither moved.
std::optional<fs::path> moved_to(const fs::path& location, const fs::path& place, const files::RewriteResult& result) {
  bool moved = result.new_location.has_value();
  if (place.empty()) return moved ? std::optional(location) : std::nullopt;
  fs::path first = *place.begin();
  for (const auto& [old_name, new_name] : result.renamed_files) {
    if (old_name == first) {
      first = new_name;
      moved = true;
    }
  }
  if (!moved) return std::nullopt;
  fs::path out = location / first;
  for (auto part = std::next(place.begin()); part != place.end(); ++part) out /= *part;
  return out;
}

}  // namespace

namespace {

// Runs the path updates of one folder pass together, so that a kill between them never leaves
// one meeting pointing at the old place and another at the new. False when they did not commit.
// One stored path: the statement, the new path and the meeting it belongs to.
struct PathUpdate {
  std::string sql;
  std::string path;
  std::string meeting_id;
};

bool store_paths(Connection& c, const std::vector<PathUpdate>& updates) {
  if (updates.empty()) return true;
  auto done = c.transaction([&](Connection& tx) -> DbResult<void> {
    for (const auto& update : updates) {
      auto updated = tx.execute(update.sql, {update.path, update.meeting_id});
      if (!updated) return std::unexpected(updated.error());
    }
    return {};
  });
  return done.has_value();
}

PathUpdate path_update(std::string_view table, const fs::path& path, const std::string& meeting_id) {
  std::string sql = table == "meetings" ? "UPDATE meetings SET folder_path = ? WHERE id = ?" : "UPDATE cloud_jobs SET audio_path = ? WHERE meeting_id = ?";
  return {std::move(sql), text::replace_invalid_utf8(path.string()), meeting_id};
}

// The meeting's own files (those at the folder's top, and its checkpoints) in a new folder of the
// scrubbed name beside it, rewritten there; copied when `copy` (a held meeting shares them),
// moved otherwise. The old folder stays for the meeting that needs it.
FolderPass relocate_own_files(Connection& c, const MeetingRow& meeting, const fs::path& folder, const files::Roots& roots, const Needle& needle,
                              const std::vector<files::RemovedLine>& removed, bool copy) {
  FolderPass pass;
  pass.kept = folder;
  if (!retention::inside_roots(folder, roots)) {
    pass.name_left = true;
    return pass;
  }
  const auto name = matching::scrub(text::replace_invalid_utf8(folder.filename().string()), needle).text;
  const fs::path target = files::unique_sibling(folder, name);
  std::error_code ec;
  fs::create_directory(target, ec);
  if (ec) {
    log::warn(kErasureTarget, "erasure: the files of session {} could not be given a folder of their own: {}", meeting.id, ec.message());
    pass.name_left = true;
    return pass;
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const bool own = it->is_regular_file(kind) || (it->is_directory(kind) && it->path().filename() == ".checkpoints");
    if (!own) continue;
    std::error_code moved;
    if (copy) {
      fs::copy(it->path(), target / it->path().filename(), fs::copy_options::recursive, moved);
    } else {
      fs::rename(it->path(), target / it->path().filename(), moved);
    }
    if (moved) {
      log::warn(kErasureTarget, "erasure: a file of session {} stayed in the folder it shares: {}", meeting.id, moved.message());
      pass.name_left = true;
    }
  }
  if (ec) pass.name_left = true;
  const auto result = files::rewrite_session_folder(target, roots, needle, removed, /*rename_folder=*/true);
  const fs::path location = result.new_location.value_or(target);
  std::vector<PathUpdate> updates{path_update("meetings", location, meeting.id)};
  auto job = c.fetch_optional<std::optional<std::string>>("SELECT audio_path FROM cloud_jobs WHERE meeting_id = ?", {meeting.id},
                                                          [](const Row& row) { return row.optional_text("audio_path"); });
  const auto real = resolved(folder.string());
  if (job && *job && **job && real) {
    if (auto place = place_in(***job, *real); place && !place->empty() && std::next(place->begin()) == place->end()) {
      updates.push_back(path_update("cloud_jobs", location / *place, meeting.id));
    }
  }
  if (!store_paths(c, updates)) pass.name_left = true;
  pass.inside = result.inside;
  pass.name_left = pass.name_left || !result.complete;
  if (!pass.name_left) (void)c.execute("DELETE FROM erasure_pending_folders WHERE meeting_id = ?", {meeting.id});
  log::info(kErasureTarget, "erasure: the files of session {} moved to a folder of their own; the folder another session needs stays", meeting.id);
  return pass;
}

}  // namespace

FolderPass rewrite_folder(Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                          const std::vector<files::RemovedLine>& removed) {
  FolderPass pass;
  auto folder = text::path_from_text(*meeting.folder_path);
  if (!folder) return pass;
  auto plan = plan_folder(c, meeting, *folder);
  if (!plan) {
    // Without the other meetings' folders nothing tells whose files these are: left for later.
    log::warn(kErasureTarget, "erasure: the folder of session {} is left for now: {}", meeting.id, plan.error().display());
    pass.name_left = true;
    return pass;
  }
  // A held meeting shares the files, or lies inside and keeps the folder's name: this meeting's
  // own files leave for a folder of the scrubbed name, where nothing of the held meeting is.
  const bool named = matching::contains(text::replace_invalid_utf8(folder->filename().string()), needle);
  if ((!plan->touch && files::folder_names(*folder, roots, needle)) || (!plan->rename && named)) {
    return relocate_own_files(c, meeting, *folder, roots, needle, removed, /*copy=*/!plan->touch);
  }
  if (!plan->touch) {
    pass.kept = *folder;
    return pass;
  }
  const auto result = files::rewrite_session_folder(*folder, roots, needle, removed, plan->rename);
  const fs::path location = result.new_location.value_or(*folder);
  std::vector<PathUpdate> updates;
  // A failure leaves the old path, under which the next run still finds the renamed folder.
  if (result.new_location) updates.push_back(path_update("meetings", location, meeting.id));
  // Every other stored path into the folder follows it, in the same transaction.
  for (const auto& dependent : plan->dependents) {
    if (const auto moved = moved_to(location, dependent.place, result)) updates.push_back(path_update(dependent.table, *moved, dependent.meeting_id));
  }
  const bool stored = store_paths(c, updates);
  if (result.complete && stored) (void)c.execute("DELETE FROM erasure_pending_folders WHERE meeting_id = ?", {meeting.id});
  pass.inside = result.inside;
  pass.name_left = !result.complete || !stored;
  return pass;
}

DeletedFolder clear_deleted_folder(Connection& c, const MeetingRow& meeting, const fs::path& folder, const files::Roots& roots,
                                   const Needle& needle) {
  auto others = retention::folder_rows(c);
  if (!others) {
    log::warn(kErasureTarget, "erasure: the folder of session {} is kept: {}", meeting.id, others.error().display());
    return {false, true};
  }
  const retention::FolderUsers users(*others);
  const auto beside = users.of(folder, meeting.id, /*nested=*/false);
  const auto all = users.of(folder, meeting.id, /*nested=*/true);
  if (all.empty()) {
    const bool gone = files::delete_session_folder(folder, roots, needle);
    // A folder outside the recordings folders is never touched, by design; one inside them that
    // could not be removed still holds what named the person.
    return {gone, !gone && retention::inside_roots(folder, roots)};
  }
  if (!beside.empty()) {
    // Its files are the other meeting's files too: a later deletion of that meeting takes them,
    // and a held one keeps them.
    log::info(kErasureTarget, "erasure: the folder of session {} stays: session {} uses it", meeting.id, beside.front()->id);
    return {false, false};
  }
  // Only meetings inside it: their folders stay, this meeting's own files go.
  log::info(kErasureTarget, "erasure: the folder of session {} keeps the folder of session {} inside it", meeting.id, all.front()->id);
  retention::remove_session_files(folder, roots);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {true, false};
  // The folder's own name is the inner meetings' path; what else is left at its top must not
  // still name the person.
  return {false, !retention::inside_roots(folder, roots) || files::folder_names(folder, roots, needle, /*own_name=*/false)};
}

}  // namespace brisel_core::settings::privacy::erasure
