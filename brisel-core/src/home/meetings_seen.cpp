/*
 * Loads the meetings into an immutable view, indexed by id and sorted by start, and hands out the
 * kept view while the mark in the database still equals the one stored beside it. The mutex guards
 * only that pair of mark and view; database reads run outside it, so searches at once may each
 * read the meetings, and the last to finish is kept.
 */
#include "home/meetings_seen.h"

#include <sqlite3.h>

#include <algorithm>

#include "log/log.h"

namespace brisel_core::home {
namespace {

using database::DbResult;
using database::Row;

constexpr std::string_view kMeetingsSql = "SELECT id, title, created_at, started_at, tag FROM meetings";
constexpr std::string_view kMarkSql = "SELECT hex(mark) AS mark FROM meetings_mark";

}  // namespace

DbResult<std::shared_ptr<const MeetingsView>> MeetingsView::read(database::Connection& conn) {
  auto view = std::make_shared<MeetingsView>();
  auto stmt = conn.prepare(kMeetingsSql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const Row row = stmt->row();
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = row.text("title");
    if (!title) return std::unexpected(title.error());
    auto tag = row.optional_text("tag");
    if (!tag) return std::unexpected(tag.error());
    auto started = row.optional_text("started_at");
    if (!started) return std::unexpected(started.error());
    // A creation time that fails to read is stored in the entry as its error instead of ending the
    // read.
    const auto start = *started ? database::parse_rfc3339(**started) : std::nullopt;
    view->meetings_.emplace(std::move(*id), MeetingFacts{std::move(*title), std::move(*tag),
                                                         start ? DbResult<database::DateTimeUtc>(*start) : row.time("created_at")});
  }
  view->order_.reserve(view->meetings_.size());
  for (const auto& entry : view->meetings_) view->order_.push_back(&entry);
  std::sort(view->order_.begin(), view->order_.end(), [](const Entry* a, const Entry* b) {
    const auto& x = a->second.instant;
    const auto& y = b->second.instant;
    // Exactly one unreadable start puts that entry first; with two, neither precedes the other,
    // which keeps the strict weak ordering std::sort requires.
    if (!x || !y) return !x && y;
    return *x > *y;
  });
  return view;
}

const MeetingsView::Entry* MeetingsView::find(std::string_view id) const {
  auto found = meetings_.find(id);
  // The pointer leads into the map, so it is valid only while the caller holds the view.
  return found == meetings_.end() ? nullptr : &*found;
}

DbResult<std::shared_ptr<const MeetingsView>> MeetingsSeen::now(database::Connection& conn) {
  // The mark is read before the meetings: a write between the two leaves a view newer than its
  // mark, which the next search reads again, never one older.
  auto mark = conn.fetch_one<std::string>(kMarkSql, {}, [](const Row& row) { return row.text("mark"); });
  // The low byte is SQLite's primary result code, so extended codes compare too; without this
  // return an interrupted search would go on to read every meeting.
  if (!mark && (mark.error().code() & 0xff) == SQLITE_INTERRUPT) return std::unexpected(mark.error());  // a stopped search
  if (!mark) {
    log::warn("brisel_core::home", "The meetings' mark could not be read ({}); every meeting is read for this search", mark.error().display());
    return MeetingsView::read(conn);
  }
  {
    std::lock_guard lock(mutex_);
    if (view_ && mark_ == *mark) return view_;
  }
  auto view = MeetingsView::read(conn);
  // A failed read leaves the kept pair untouched.
  if (!view) return view;
  std::lock_guard lock(mutex_);
  mark_ = std::move(*mark);
  view_ = *view;
  return view;
}

}  // namespace brisel_core::home
