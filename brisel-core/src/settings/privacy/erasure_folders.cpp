#include "settings/privacy/erasure_folders.h"

#include <optional>
#include <system_error>

#include "log/log.h"
#include "settings/meeting_removals.h"
#include "recording/meeting_places.h"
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
  // The path's exact text; the system's reason when it has none (it is not stored lossy).
  std::expected<std::string, std::string> path;
  std::string meeting_id;
};

// Where the meeting's places beside its folder still lie once its folder has a new path: the
// path they are named after, and whether the folder itself needs nothing more. An earlier move
// whose places have not followed yet keeps its path, under which those places still lie.
constexpr std::string_view kMarkPlacesPending =
    "INSERT INTO erasure_pending_folders (meeting_id, places_from, folder_done) VALUES (?, ?, ?) "
    "ON CONFLICT(meeting_id) DO UPDATE SET places_from = COALESCE(places_from, excluded.places_from), folder_done = excluded.folder_done";

// The meeting's folder moved from `from`: its places are still to follow, recorded with the new path.
struct PlacesPending {
  std::string meeting_id;
  std::string from;
  bool folder_done = false;
};

bool store_paths(Connection& c, const std::vector<PathUpdate>& updates, const std::optional<PlacesPending>& places = std::nullopt) {
  if (updates.empty()) return true;
  // A path that cannot be stored as its own text would name a folder that does not exist: none of
  // the pass's paths is stored, and the old ones, under which the next run still finds the folder,
  // stay.
  for (const auto& update : updates) {
    if (!update.path) {
      log::warn(kErasureTarget, "erasure: the new path of session {} is not stored: {}", update.meeting_id, update.path.error());
      return false;
    }
  }
  auto done = c.transaction([&](Connection& tx) -> DbResult<void> {
    for (const auto& update : updates) {
      auto updated = tx.execute(update.sql, {*update.path, update.meeting_id});
      if (!updated) return std::unexpected(updated.error());
    }
    // With the new path, in one step: a kill after it leaves the mark that says where the places
    // still are, which the next start (or run) finishes; never a path its places do not follow.
    if (places) {
      auto marked = tx.execute(kMarkPlacesPending, {places->meeting_id, places->from, places->folder_done});
      if (!marked) return std::unexpected(marked.error());
    }
    return {};
  });
  return done.has_value();
}

// A folder name another meeting's row names (its folder away, say), which the erasure's new folder
// names pass over: two rows never name one folder.
recording::meeting_places::FolderTaken taken_in(Connection& c) {
  return [&c](const fs::path& folder) { return meeting_removals::folder_named(c, folder); };
}

PathUpdate path_update(std::string_view table, const fs::path& path, const std::string& meeting_id) {
  std::string sql = table == "meetings" ? "UPDATE meetings SET folder_path = ? WHERE id = ?" : "UPDATE cloud_jobs SET audio_path = ? WHERE meeting_id = ?";
  return {std::move(sql), text::path_to_text(path), meeting_id};
}

// The meeting's own files (those at the folder's top, and its checkpoints) in a new folder of the
// scrubbed name beside it, rewritten there; copied when `copy` (a held meeting shares them),
// moved otherwise. The old folder stays for the meeting that needs it.
FolderPass relocate_own_files(Connection& c, const MeetingRow& meeting, const fs::path& folder, const files::Roots& roots, const Needle& needle,
                              const std::vector<files::RemovedLine>& removed, bool copy) {
  FolderPass pass;
  pass.kept = folder;
  if (!retention::own_folder(folder, roots)) {
    pass.name_left = true;
    return pass;
  }
  const auto name = matching::scrub(text::replace_invalid_utf8(folder.filename().string()), needle).text;
  const auto taken = taken_in(c);
  const fs::path target = files::unique_sibling(folder, name, taken);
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
  const auto result = files::rewrite_session_folder(target, roots, needle, removed, /*rename_folder=*/true, taken);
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
  const bool done = !pass.name_left && result.complete;
  if (!store_paths(c, updates, PlacesPending{meeting.id, *meeting.folder_path, done})) pass.name_left = true;
  pass.inside = result.inside;
  pass.name_left = pass.name_left || !result.complete;
  log::info(kErasureTarget, "erasure: the files of session {} moved to a folder of their own; the folder another session needs stays", meeting.id);
  return pass;
}

}  // namespace

FolderPass rewrite_folder(Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                          const std::vector<files::RemovedLine>& removed) {
  FolderPass pass;
  auto folder = text::path_from_text(*meeting.folder_path);
  if (!folder) return pass;
  // Another recording's folder that took the meeting's folder name (the user gave it that name)
  // is not the meeting's to rename or write into: it stays as it is, and the receipt says so.
  retention::Row own;
  own.id = meeting.id;
  own.folder_path = meeting.folder_path;
  auto recording = c.fetch_optional<std::optional<std::string>>("SELECT recording_id FROM meetings WHERE id = ?", {meeting.id},
                                                                [](const database::Row& row) { return row.optional_text("recording_id"); });
  if (recording && *recording) own.recording_id = **recording;
  if (!recording || !own.holds_its_own()) {
    log::warn(kErasureTarget, "erasure: the folder of session {} holds another recording's pieces now; it is left as it is", meeting.id);
    pass.kept = *folder;
    pass.name_left = true;
    return pass;
  }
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
  if ((!plan->touch && files::folder_names(*folder, needle)) || (!plan->rename && named)) {
    return relocate_own_files(c, meeting, *folder, roots, needle, removed, /*copy=*/!plan->touch);
  }
  if (!plan->touch) {
    pass.kept = *folder;
    return pass;
  }
  const auto result = files::rewrite_session_folder(*folder, roots, needle, removed, plan->rename, taken_in(c));
  const fs::path location = result.new_location.value_or(*folder);
  std::vector<PathUpdate> updates;
  // A failure leaves the old path, under which the next run still finds the renamed folder.
  if (result.new_location) updates.push_back(path_update("meetings", location, meeting.id));
  // Every other stored path into the folder follows it, in the same transaction.
  for (const auto& dependent : plan->dependents) {
    if (const auto moved = moved_to(location, dependent.place, result)) updates.push_back(path_update(dependent.table, *moved, dependent.meeting_id));
  }
  std::optional<PlacesPending> places;
  if (result.new_location) places = PlacesPending{meeting.id, *meeting.folder_path, result.complete};
  const bool stored = store_paths(c, updates, places);
  // A folder that moved keeps its mark until its places have followed (finish_places_move), as
  // does one whose places an earlier pass left to follow.
  if (result.complete && stored && !places) {
    (void)c.execute("DELETE FROM erasure_pending_folders WHERE meeting_id = ? AND places_from IS NULL", {meeting.id});
    (void)c.execute("UPDATE erasure_pending_folders SET folder_done = 1 WHERE meeting_id = ?", {meeting.id});
  }
  pass.inside = result.inside;
  pass.name_left = !result.complete || !stored;
  // A folder that is not the program's and still names the person stays, and is counted.
  if (!result.inside && !result.complete) pass.kept = location;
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
    // A folder that is not the program's is never touched; it, or one whose removal failed,
    // still holds the meeting's recording and files.
    return {gone, !gone};
  }
  if (!beside.empty()) {
    // Its files are the other meeting's files too: a later deletion of that meeting takes them,
    // and a held one keeps them.
    log::info(kErasureTarget, "erasure: the folder of session {} stays: session {} uses it", meeting.id, beside.front()->id);
    return {false, false, true};
  }
  // Only meetings inside it: their folders stay, this meeting's own files go.
  log::info(kErasureTarget, "erasure: the folder of session {} keeps the folder of session {} inside it", meeting.id, all.front()->id);
  const auto own = retention::own_folder(folder, roots);
  if (own) retention::remove_session_files(*own);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {true, false};
  // The folder's own name is the inner meetings' path; what else is left at its top must not
  // still name the person.
  return {false, !own || files::folder_names(folder, needle, /*own_name=*/false)};
}

std::vector<fs::path> finish_places_move(Connection& c, const fs::path& data_dir, std::string_view meeting_id) {
  struct Pending {
    std::string from;
    bool folder_done = false;
    std::optional<std::string> folder;
  };
  auto pending = c.fetch_optional<Pending>(
      "SELECT p.places_from, p.folder_done, m.folder_path FROM erasure_pending_folders p JOIN meetings m ON m.id = p.meeting_id "
      "WHERE p.meeting_id = ? AND p.places_from IS NOT NULL",
      {meeting_id}, [](const Row& row) -> DbResult<Pending> {
        auto from = row.text("places_from");
        if (!from) return std::unexpected(from.error());
        auto done = row.integer("folder_done");
        if (!done) return std::unexpected(done.error());
        auto folder = row.optional_text("folder_path");
        if (!folder) return std::unexpected(folder.error());
        return Pending{std::move(*from), *done != 0, std::move(*folder)};
      });
  if (!pending) {
    log::warn(kErasureTarget, "erasure: the places of session {} beside its folder are left for now: {}", meeting_id, pending.error().display());
    return {};
  }
  if (!*pending) return {};
  const auto from = text::path_from_text((*pending)->from);
  std::optional<fs::path> to;
  if ((*pending)->folder) {
    if (auto path = text::path_from_text(*(*pending)->folder)) to = std::move(*path);
  }
  std::vector<fs::path> left;
  // Without a data folder there are no places; without a path to follow they can only go, and
  // move_places_beside removes what cannot move: either way nothing stays named after the old path.
  // A place another meeting maps to stays theirs.
  if (from && !data_dir.empty()) {
    auto others = retention::folder_rows(c);
    if (!others) {
      log::warn(kErasureTarget, "erasure: the places of session {} beside its folder are left for now: {}", meeting_id, others.error().display());
      return {*from};
    }
    const auto folders = retention::folders_of(*others);
    left = to ? recording::meeting_places::move_places_beside(data_dir, *from, *to, folders)
              : recording::meeting_places::remove_places_beside(data_dir, *from, folders);
  }
  if (!left.empty()) return left;
  const auto cleared = (*pending)->folder_done
                           ? c.execute("DELETE FROM erasure_pending_folders WHERE meeting_id = ?", {meeting_id})
                           : c.execute("UPDATE erasure_pending_folders SET places_from = NULL WHERE meeting_id = ?", {meeting_id});
  if (!cleared) log::warn(kErasureTarget, "erasure: the places of session {} moved, their mark stays: {}", meeting_id, cleared.error().display());
  return left;
}

std::size_t finish_pending_moves(database::Pool& pool, const fs::path& data_dir) {
  auto connection = pool.acquire();
  if (!connection) {
    log::warn(kErasureTarget, "erasure: the places of renamed folders are left for now: {}", connection.error().display());
    return 0;
  }
  Connection& c = **connection;
  auto ids = c.fetch_all<std::string>("SELECT meeting_id FROM erasure_pending_folders WHERE places_from IS NOT NULL", {},
                                      [](const Row& row) { return row.text("meeting_id"); });
  if (!ids) {
    log::warn(kErasureTarget, "erasure: the places of renamed folders are left for now: {}", ids.error().display());
    return 0;
  }
  std::size_t stuck = 0;
  for (const auto& id : *ids) {
    const auto left = finish_places_move(c, data_dir, id);
    stuck += left.size();
    log::info(kErasureTarget, "erasure: the places of session {} followed the folder an interrupted erasure renamed ({} left)", id, left.size());
  }
  return stuck;
}

}  // namespace brisel_core::settings::privacy::erasure
