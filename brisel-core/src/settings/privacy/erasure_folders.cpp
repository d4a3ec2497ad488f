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

bool rewrite_folder(Connection& c, const MeetingRow& meeting, const files::Roots& roots, const Needle& needle,
                    const std::vector<files::RemovedLine>& removed) {
  auto folder = text::path_from_text(*meeting.folder_path);
  if (!folder) return false;
  auto plan = plan_folder(c, meeting, *folder);
  if (!plan) {
    // Without the other meetings' folders nothing tells whose files these are: left for later.
    log::warn(kErasureTarget, "erasure: the folder of session {} is left for now: {}", meeting.id, plan.error().display());
    return false;
  }
  if (!plan->touch) return false;
  const auto result = files::rewrite_session_folder(*folder, roots, needle, removed, plan->rename);
  const fs::path location = result.new_location.value_or(*folder);
  if (result.new_location) {
    // A failure leaves the old path, under which the next run still finds the renamed folder.
    (void)c.execute("UPDATE meetings SET folder_path = ? WHERE id = ?", {text::replace_invalid_utf8(location.string()), meeting.id});
  }
  // Every other stored path into the folder follows it; a failed update keeps the old path.
  for (const auto& dependent : plan->dependents) {
    const auto moved = moved_to(location, dependent.place, result);
    if (!moved) continue;
    const std::string sql = dependent.table == "meetings" ? "UPDATE meetings SET folder_path = ? WHERE id = ?"
                                                          : "UPDATE cloud_jobs SET audio_path = ? WHERE meeting_id = ?";
    (void)c.execute(sql, {text::replace_invalid_utf8(moved->string()), dependent.meeting_id});
  }
  if (result.complete) (void)c.execute("DELETE FROM erasure_pending_folders WHERE meeting_id = ?", {meeting.id});
  return result.inside;
}

bool folder_free(Connection& c, const MeetingRow& meeting, const fs::path& folder) {
  auto others = retention::folder_rows(c);
  if (!others) {
    log::warn(kErasureTarget, "erasure: the folder of session {} is kept: {}", meeting.id, others.error().display());
    return false;
  }
  const auto users = retention::FolderUsers(*others).of(folder, meeting.id, /*nested=*/true);
  if (users.empty()) return true;
  log::info(kErasureTarget, "erasure: the folder of session {} stays: session {} uses it", meeting.id, users.front()->id);
  return false;
}

}  // namespace brisel_core::settings::privacy::erasure
