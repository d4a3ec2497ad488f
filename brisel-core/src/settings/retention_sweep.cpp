#include "settings/retention_sweep.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/kept_copies_removal.h"
#include "database/manager.h"
#include "database/secure_delete.h"
#include "database/models/json_writer.h"
#include "database/text_index.h"
#include "database/wal_checkpoint.h"
#include "log/log.h"
#include "recording/meeting_places.h"
#include "settings/meeting_removals.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention_lock.h"
#include "settings/retention_set_aside.h"

namespace brisel_core::settings::retention {
namespace {

using database::DateTimeUtc;
using database::DbResult;
namespace json = database::models::json;

constexpr std::size_t kUpcomingHolds = 5;
constexpr std::chrono::seconds kDiarizationPoll{10};
constexpr std::chrono::seconds kDiarizationPatience{1'800};

// A meeting's rows in these tables are deleted first, in this order; the schema's delete actions
// take the rest with the meeting's own row.
constexpr std::string_view kMeetingTables[] = {"transcript_chunks", "summary_processes", "transcripts", "webhook_deliveries"};

// When audio that started at `start` runs out; the latest instant there is when that lies beyond it.
DateTimeUtc due_time(DateTimeUtc start, std::chrono::seconds length) {
  if (start > DateTimeUtc::max() - length) return DateTimeUtc::max();
  return start + length;
}

template <typename T>
std::string written(const T& value) {
  std::string out;
  value.write_json(out);
  return out;
}

}  // namespace

void RetentionImpact::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.unsigned64("sessions", sessions).unsigned64("recordings", recordings);
  w.close();
}

void HoldRow::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("id", id).text("title", title).text("heldAt", held_at);
  w.close();
}

void RetentionView::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.raw("settings", written(settings)).unsigned64("nextCount", next_count).text("nextDate", next_date).raw("holds", json::to_json(holds));
  w.close();
}

std::string RetentionView::to_json() const { return written(*this); }

void StorageView::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.unsigned64("sessions", sessions).unsigned64("bytes", bytes).unsigned64("audioBytes", audio_bytes);
  w.unsigned64("keptCopies", kept_copies).unsigned64("keptCopyBytes", kept_copy_bytes);
  w.close();
}

std::string SweepReport::debug_text() const {
  return "SweepReport { recordings_deleted: " + std::to_string(recordings_deleted) + ", sessions_deleted: " + std::to_string(sessions_deleted) +
         " }";
}

RetentionImpact impact(const std::vector<Row>& rows, const RetentionSettings& settings, DateTimeUtc now) {
  RetentionImpact counts;
  for (const auto& row : rows) {
    if (row.held()) continue;
    if (expires(settings.text, row, now)) {
      ++counts.sessions;
    } else if (expires(settings.audio, row, now) && !row.audio_files().empty()) {
      ++counts.recordings;
    }
  }
  return counts;
}

DbResult<bool> delete_meeting_rows(database::Pool& pool, std::string_view meeting_id, bool spare_held) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool deleted = false;
  // What is deleted is overwritten in the file (the pass empties the log once it ends), as the
  // single delete does: nothing of an expired meeting stays readable in the database's files.
  database::SecureDelete overwriting(**conn);
  // The existence check inside the transaction turns a meeting that another pass deleted
  // meanwhile into a no-op that nobody counts; a hold set meanwhile keeps the meeting the same way.
  auto done = (*conn)->transaction([&](database::Connection& tx) -> DbResult<void> {
    auto found = tx.fetch_optional<std::int64_t>(spare_held ? "SELECT 1 FROM meetings WHERE id = ? AND held_at IS NULL" : "SELECT 1 FROM meetings WHERE id = ?",
                                                 {meeting_id}, [](const database::Row&) -> DbResult<std::int64_t> { return 1; });
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    for (const auto table : kMeetingTables) {
      if (auto gone = tx.execute("DELETE FROM " + std::string(table) + " WHERE meeting_id = ?", {meeting_id}); !gone) {
        return std::unexpected(gone.error());
      }
    }
    auto gone = tx.execute("DELETE FROM meetings WHERE id = ?", {meeting_id});
    if (!gone) return std::unexpected(gone.error());
    deleted = *gone > 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return deleted;
}

DbResult<std::optional<DateTimeUtc>> newest_meeting_time(database::Pool& pool, DateTimeUtc now) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  std::optional<DateTimeUtc> newest;
  auto read = (*conn)->fetch_all<int>("SELECT created_at, updated_at, started_at, ended_at FROM meetings", {}, [&](const database::Row& r) -> DbResult<int> {
    for (const char* column : {"created_at", "updated_at", "started_at", "ended_at"}) {
      auto text = r.optional_text(column);
      if (!text || !*text) continue;
      const auto time = database::parse_rfc3339(**text);
      if (time && *time <= now && (!newest || *time > *newest)) newest = *time;
    }
    return 0;
  });
  if (!read) return std::unexpected(read.error());
  return newest;
}

DbResult<SweepReport> sweep(database::Pool& pool, const Roots& roots, DateTimeUtc now, const std::filesystem::path& data_dir,
                            std::optional<DateTimeUtc> age_at, LeftAside left, const SweepWatch& watch) {
  // What a run the end of the program cut off left set aside is settled before anything is listed.
  if (auto settled = finish_left_aside(pool, data_dir, left); !settled) return std::unexpected(settled.error());
  const RetentionSettings settings = load_settings(pool);
  const DateTimeUtc at = age_at ? std::min(*age_at, now) : now;
  auto listed = rows(pool);
  if (!listed) return std::unexpected(listed.error());
  const FolderUsers users(*listed);
  const auto folders = folders_of(*listed);
  // A meeting from the future says the clock was wrong when it was saved, or is wrong now: its
  // age means nothing.
  auto from_the_future = [&](const Row& row) { return row.start() > now || row.created_at > now; };
  // The meetings this pass may delete whole, noted before any goes: the kept copies of the
  // database follow once the pass is over, also after a pass the end of the program cut off.
  std::vector<std::string> may_go;
  for (const auto& row : *listed) {
    if (!row.held() && !from_the_future(row) && expires(settings.text, row, at)) may_go.push_back(row.id);
  }
  if (watch.may_delete && !may_go.empty()) watch.may_delete(may_go);
  database::kept_copies::Forgetting copies(data_dir, std::move(may_go));
  // The audio of meetings whose rows stay is set aside and goes when the pass ends.
  AudioRemovalRun audio_run(pool, roots, data_dir);
  // Whether a meeting that shares `row`'s folder still needs its files, each read as it is now,
  // within the step that covers them: `stays` says which meetings this pass leaves their files to.
  auto shared_and_kept = [&](const Row& row, const auto& stays) -> DbResult<bool> {
    const auto folder = row.folder();
    if (!folder) return false;
    for (const Row* other : users.of(*folder, row.id, /*nested=*/false)) {
      auto now_other = find_row(pool, other->id);
      if (!now_other) return std::unexpected(now_other.error());
      if (*now_other && ((*now_other)->held() || stays(**now_other))) {
        log::info(kRetentionTarget, "retention: keeping the files of meeting {}, meeting {} still uses the folder", row.id, other->id);
        return true;
      }
    }
    return false;
  };
  // One meeting, within its removal step.
  SweepReport report;
  auto handle = [&](const Row& listed_row) -> DbResult<void> {
    const bool text_due = expires(settings.text, listed_row, at);
    if (!text_due && (!expires(settings.audio, listed_row, at) || listed_row.audio_files().empty())) return {};
    const auto step = REMOVAL.removal(step_ids(listed_row, users));
    // Read again within the step: a hold set since the listing keeps the meeting whole, and one
    // asked from now on waits until the meeting's step is over.
    auto current = find_row(pool, listed_row.id);
    if (!current) return std::unexpected(current.error());
    if (!*current || (*current)->held()) return {};
    const Row& row = **current;
    if (text_due) {
      auto kept = shared_and_kept(row, [&](const Row& other) { return !expires(settings.text, other, at); });
      if (!kept) return std::unexpected(kept.error());
      // Nothing still running may write into the meeting once it is gone.
      (void)privacy::erasure::stop_meeting_work(row.id, /*deleting=*/true);
      // The files go first; when the rows then cannot be deleted, they stay for a later pass.
      const auto folder = row.folder();
      bool places_left = false;
      // Another recording's folder at the meeting's name stays, as another meeting's would.
      const bool theirs = *kept || !row.holds_its_own();
      if (folder && !theirs) {
        places_left = !remove_meeting_audio(row, roots, data_dir, folders).left.empty();
        remove_session_files(*folder, roots);
      }
      auto deleted = delete_meeting_rows(pool, row.id, /*spare_held=*/true);
      if (!deleted) return std::unexpected(deleted.error());
      if (*deleted) ++report.sessions_deleted;
      if (*deleted && watch.deleted) watch.deleted(row.id, row.folder_path);
      // The rows' deletion marked what may be left of the files (meeting_removals): the next start
      // tries again what stayed here.
      if (auto conn = pool.acquire(); *deleted && folder && conn) meeting_removals::settle(**conn, row.id, *folder, places_left, theirs);
    } else {
      auto kept = shared_and_kept(row, [&](const Row& other) { return !expires(settings.text, other, at) && !expires(settings.audio, other, at); });
      if (!kept) return std::unexpected(kept.error());
      if (*kept) return {};
      (void)audio_run.set_aside(row, folders);
    }
    return {};
  };
  DbResult<void> ended;
  for (const auto& row : *listed) {
    if (row.held()) continue;
    if (from_the_future(row)) {
      log::info(kRetentionTarget, "retention: keeping meeting {}, its time lies after now ({})", row.id, database::to_db_text(now));
      continue;
    }
    if (ended = handle(row); !ended) break;
  }
  if (watch.deletions_over) watch.deletions_over();
  report.recordings_deleted += audio_run.finish();
  // The search's index keeps pieces of the deleted lines until it is merged: once per pass, as
  // the single delete does per meeting.
  if (report.sessions_deleted > 0) {
    auto conn = pool.acquire();
    if (!conn || !database::forget_removed_text(**conn)) {
      log::warn(kRetentionTarget, "retention: the search index still holds pieces of the deleted meetings until its next merge");
    }
    // The log still holds the pages as they were before the deletions: emptied into the file,
    // whose freed pages were overwritten.
    if (conn && !database::checkpoint_truncate(**conn, *sync::system_clock())) {
      log::warn(kRetentionTarget, "retention: the log of the deleted meetings could not be emptied: another connection kept reading");
    }
  }
  // The meetings that went before an error went for good: the copies follow them all the same.
  (void)copies.finish(pool);
  if (!ended) return std::unexpected(ended.error());
  return report;
}

DbResult<RetentionView> view(database::Pool& pool) {
  RetentionView result;
  result.settings = load_settings(pool);
  auto listed = rows(pool);
  if (!listed) return std::unexpected(listed.error());

  std::vector<std::pair<DateTimeUtc, const Row*>> upcoming;
  if (const auto length = result.settings.audio.duration()) {
    for (const auto& row : *listed) {
      if (!row.held() && !row.audio_files().empty()) upcoming.emplace_back(due_time(row.start(), *length), &row);
    }
    std::stable_sort(upcoming.begin(), upcoming.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (!upcoming.empty()) {
    const DateTimeUtc earliest = upcoming.front().first;
    const auto day = std::chrono::floor<std::chrono::days>(earliest);
    result.next_date = database::to_db_text(earliest);
    result.next_count = static_cast<std::uint64_t>(
        std::count_if(upcoming.begin(), upcoming.end(), [&](const auto& entry) { return std::chrono::floor<std::chrono::days>(entry.first) == day; }));
  }
  for (const auto& row : *listed) {
    if (row.held()) result.holds.push_back(HoldRow{row.id, row.title, row.held_at});
  }
  for (std::size_t i = 0; i < upcoming.size() && i < kUpcomingHolds; ++i) {
    result.holds.push_back(HoldRow{upcoming[i].second->id, upcoming[i].second->title, std::nullopt});
  }
  return result;
}

StorageView storage(const std::vector<Row>& rows, const std::optional<std::filesystem::path>& data_dir) {
  StorageView totals;
  totals.sessions = rows.size();
  for (const auto& row : rows) {
    const auto folder = row.folder();
    if (!folder) continue;
    totals.bytes += folder_bytes(*folder);
    if (data_dir) {
      // Audio its folder had no room for, until it is joined into the meeting's audio file.
      const std::uint64_t held = folder_bytes(recording::meeting_places::held_audio_dir(*data_dir, *folder));
      totals.bytes += held;
      totals.audio_bytes += held;
    }
    for (const auto& file : audio_files_in(*folder)) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      if (!ec) totals.audio_bytes += size;
    }
  }
  if (data_dir) {
    for (const auto& copy : database::DatabaseManager::damaged_copies(*data_dir)) {
      ++totals.kept_copies;
      totals.kept_copy_bytes += folder_bytes(copy);
    }
  }
  return totals;
}

DbResult<bool> set_hold(database::Pool& pool, std::string_view meeting_id, bool held, DateTimeUtc now) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const database::Value value = held ? database::Value(database::to_db_text(now)) : database::Value(database::Null{});
  auto changed = (*conn)->execute("UPDATE meetings SET held_at = ? WHERE id = ?", {value, meeting_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

void after_outcome_written(database::Pool& pool, std::string_view meeting_id, const Roots& roots, const std::filesystem::path& data_dir,
                           sync::Clock& clock, const sync::CancelToken* cancel) {
  if (!load_settings(pool).delete_audio_after_outcome) return;
  const auto waiting_since = clock.now();
  for (;;) {
    DbResult<std::optional<std::optional<std::string>>> status = [&]() -> DbResult<std::optional<std::optional<std::string>>> {
      // The connection goes back before any wait.
      auto conn = pool.acquire();
      if (!conn) return std::unexpected(conn.error());
      return (*conn)->fetch_optional<std::optional<std::string>>("SELECT diarization_status FROM meetings WHERE id = ?", {meeting_id},
                                                                 [](const database::Row& r) { return r.optional_text("diarization_status"); });
    }();
    if (!status || !*status) return;
    if (**status != "running") break;
    if (clock.now() - waiting_since > kDiarizationPatience) {
      log::warn(kRetentionTarget, "retention: diarization still running for {}; keeping its audio", meeting_id);
      return;
    }
    if (!clock.sleep_for(kDiarizationPoll, cancel)) return;
  }
  auto listed = rows(pool);
  if (!listed) return;
  const FolderUsers users(*listed);
  const auto found = std::find_if(listed->begin(), listed->end(), [&](const Row& r) { return r.id == meeting_id; });
  if (found == listed->end()) return;
  // The waits above are over: only the removal itself is one step. A deletion that stops this
  // follow-up ends the wait for it.
  AudioRemovalRun run(pool, roots, data_dir);
  {
    const auto step = REMOVAL.removal(step_ids(*found, users), cancel);
    if (!step) return;
    auto current = find_row(pool, meeting_id);
    if (!current || !*current || (*current)->held()) return;
    const Row& row = **current;
    // Another meeting of the same folder has its own outcome and its own rules: its audio stays.
    if (const auto folder = row.folder(); folder && !users.of(*folder, row.id, /*nested=*/false).empty()) {
      log::info(kRetentionTarget, "retention: keeping the audio of meeting {}, another meeting uses the folder", row.id);
      return;
    }
    (void)run.set_aside(row, folders_of(*listed));
  }
  (void)run.finish();
}

void to_json(nlohmann::json& j, const RetentionImpact& value) { j = nlohmann::json::parse(written(value)); }
void to_json(nlohmann::json& j, const RetentionView& value) { j = nlohmann::json::parse(written(value)); }
void to_json(nlohmann::json& j, const StorageView& value) { j = nlohmann::json::parse(written(value)); }

}  // namespace brisel_core::settings::retention
