/*
 * Moves a meeting's single row from pending to completed, failed or cancelled, and stores
 * summaries saved outside an attempt. A reset marks the row pending and stamps it with a start
 * time; the endings of one attempt match on meeting, start time and pending status, so the caller
 * must pass back the exact start time it began with. Pending is written in upper case and the
 * other states in lower case, so the queries compare LOWER(status). Where a check must agree with
 * a later write, both run in one transaction, and variables captured by its lambda carry the
 * outcome out.
 */
#include "database/repositories/summary.h"

#include <nlohmann/json.hpp>

#include "database/repositories/meeting.h"
#include "log/log.h"

namespace brisel_core::database::repositories::summary {
namespace {

constexpr std::string_view kTarget = "brisel_core::database::repositories::summary";

using models::SummaryProcess;

// The JSON text of an outcome; nlohmann refuses texts that are not UTF-8.
std::optional<std::string> serialize(const nlohmann::json& value, std::string* cause) {
  // dump() in its default mode throws on invalid UTF-8; the failure becomes an empty optional
  // here, so callers need no handler of their own. `cause` may be null when the reason is not
  // wanted.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    if (cause) *cause = e.what();
    return std::nullopt;
  }
}

// The earliest created_at still inside `window`, in the stored form. Texts compare as their
// instants only within one form, so the cut-off must be bound exactly as the repository writes.
// A window reaching past the earliest representable time cuts nothing off (the empty text sorts
// before every time).
std::string cut_off_text(DateTimeUtc now, std::chrono::seconds window) {
  using namespace std::chrono;
  // Whole seconds first: a window converted to nanoseconds would overflow long before it leaves
  // the representable range.
  const auto earliest = ceil<seconds>(DateTimeUtc::min());
  const auto latest = floor<seconds>(DateTimeUtc::max());
  const auto now_s = floor<seconds>(now);
  // Both tests compare the window with the distance from now to a limit, so the subtraction at the
  // end runs only when its result is in range. With now at 12:00:00.250 and a window of 3600
  // seconds, neither limit is hit and the cut-off is 11:00:00.250.
  if (window > now_s - earliest) return std::string();
  // A negative window puts the cut-off in the future. Equality is caught here too, because the
  // fraction of a second added back below could carry a cut-off of exactly `latest` past the
  // representable range.
  if (window <= -(latest - now_s)) return to_db_text(latest);
  return to_db_text(DateTimeUtc(now_s - window) + (now - now_s));
}

// A failed acquire or query is an error, while a meeting without a row is a success holding an
// empty optional; callers must test both levels.
DbResult<std::optional<SummaryProcess>> read_row(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_optional<SummaryProcess>("SELECT * FROM summary_processes WHERE meeting_id = ?", {meeting_id},
                                                 SummaryProcess::from_row);
}

}  // namespace

// Binds start_time as created_at, updated_at and start_time of a new row. On an existing row
// created_at is not updated, so it keeps the time of the first insert, which
// interrupted_recent_meeting_ids filters on. Replacing start_time retires the older attempt: after
// a reset from 10:00 to 10:05, an ending called with 10:00 matches no row.
DbResult<std::int64_t> SummaryProcessesRepository::create_or_reset_process(Pool& pool, std::string_view meeting_id,
                                                                         DateTimeUtc start_time) {
  log::info(kTarget, "Creating or resetting summary process for meeting_id: {}", meeting_id);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The reset keeps the last outcome readable while the new attempt runs, and keeps a copy of it
  // so that the attempt's own failure cannot lose it.
  auto written = (*conn)->execute(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, error) "
      "VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL) "
      "ON CONFLICT(meeting_id) DO UPDATE SET status = 'PENDING', updated_at = excluded.updated_at, "
      "start_time = excluded.start_time, result_backup = result, result_backup_timestamp = excluded.updated_at, "
      "result = result, error = NULL",
      {meeting_id, start_time, start_time, start_time});
  if (!written) return written;
  log::info(kTarget, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return written;
}

// Checks that the attempt is current, renames if asked and writes the completion, all in one
// transaction. False without an error means the attempt was overtaken or had already ended, and
// then neither the title nor the row has changed.
DbResult<bool> SummaryProcessesRepository::update_process_completed(Pool& pool, std::string_view meeting_id,
                                                                    DateTimeUtc start_time, const nlohmann::json& result,
                                                                    std::int64_t chunk_count, double processing_time,
                                                                    std::optional<std::string_view> new_title) {
  std::string cause;
  // Done before a connection is borrowed, so a result that cannot become text leaves the row
  // pending; the caller still has to end the attempt, for example through update_process_failed.
  const auto text = serialize(result, &cause);
  if (!text) return std::unexpected(DbError::protocol("Failed to serialize result: " + cause));
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool applied = false;
  // The name first, under the write lock and only for the current attempt: whoever sees the
  // attempt completed sees the meeting under the outcome's name.
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    auto current = c.fetch_one<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM summary_processes WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending') AS current",
        {meeting_id, start_time}, [](const Row& row) { return row.integer("current"); });
    if (!current) return std::unexpected(current.error());
    if (*current == 0) return {};
    // Must stay after the check above, or an overtaken attempt would rename the meeting. It works
    // on `c` and not on another pooled connection, so the rename belongs to this transaction.
    if (new_title) {
      auto renamed = meeting::MeetingsRepository::rename_in(c, meeting_id, *new_title);
      if (!renamed) return std::unexpected(renamed.error());
    }
    auto changed = c.execute(
        "UPDATE summary_processes SET status = 'completed', result = ?, updated_at = ?, end_time = ?, chunk_count = ?, "
        "processing_time = ?, error = NULL, result_backup = NULL, result_backup_timestamp = NULL "
        "WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'",
        {*text, now, now, chunk_count, processing_time, meeting_id, start_time});
    if (!changed) return std::unexpected(changed.error());
    applied = *changed == 1;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return applied;
}

// The guard and the write are one statement, so no explicit transaction is needed. `result` is not
// in the SET list, so an earlier outcome stays readable and only its backup copy is dropped. Zero
// rows changed is reported as false, not as an error.
DbResult<bool> SummaryProcessesRepository::update_process_failed(Pool& pool, std::string_view meeting_id,
                                                                 DateTimeUtc start_time, std::string_view error) {
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, end_time = ?, result_backup = NULL, "
      "result_backup_timestamp = NULL WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'",
      {error, now, now, meeting_id, start_time});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

// Works like update_process_failed with a fixed error text. Whichever ending reaches the row first
// wins: after a cancel the row is no longer pending, so a late completion of the same attempt
// returns false and its result is not stored.
DbResult<bool> SummaryProcessesRepository::update_process_cancelled(Pool& pool, std::string_view meeting_id,
                                                                    DateTimeUtc start_time) {
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute(
      "UPDATE summary_processes SET status = 'cancelled', updated_at = ?, end_time = ?, error = ?, result_backup = NULL, "
      "result_backup_timestamp = NULL WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'",
      {now, now, kCancelledError, meeting_id, start_time});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

DbResult<std::optional<SummaryProcess>> SummaryProcessesRepository::get_summary_data(Pool& pool, std::string_view meeting_id) {
  return read_row(pool, meeting_id);
}

DbResult<std::optional<SummaryProcess>> SummaryProcessesRepository::get_summary_data_for_meeting(Pool& pool,
                                                                                              std::string_view meeting_id) {
  return read_row(pool, meeting_id);
}

// Takes no start time and writes even while an attempt is pending. False covers both a missing
// meeting and a summary that cannot be serialised; only the log tells them apart.
DbResult<bool> SummaryProcessesRepository::update_meeting_summary(Pool& pool, std::string_view meeting_id,
                                                                  const nlohmann::json& summary) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool stored = false;
  // When the meeting is missing or the summary cannot be written, the transaction commits with no
  // write in it, which leaves the database as a rollback would.
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    auto exists = c.fetch_optional<bool>("SELECT 1 FROM meetings WHERE id = ?", {meeting_id},
                                         [](const Row&) -> DbResult<bool> { return true; });
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      log::info(kTarget, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
      return {};
    }
    const auto text = serialize(summary, nullptr);
    if (!text) {
      log::error(kTarget, "Can't convert the json to string for saving to Database");
      return {};
    }
    const DateTimeUtc now = now_utc();
    // A running attempt keeps its status and error: its own completion later replaces this result.
    auto upserted = c.execute(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, 'completed', ?, ?, ?) "
        "ON CONFLICT(meeting_id) DO UPDATE SET result = excluded.result, updated_at = excluded.updated_at, "
        "status = CASE WHEN LOWER(status) = 'pending' THEN status ELSE 'completed' END, "
        "error = CASE WHEN LOWER(status) = 'pending' THEN error ELSE NULL END",
        {meeting_id, now, now, *text});
    if (!upserted) return std::unexpected(upserted.error());
    auto touched = c.execute("UPDATE meetings SET updated_at = ? WHERE id = ?", {now, meeting_id});
    if (!touched) return std::unexpected(touched.error());
    stored = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (stored) log::info(kTarget, "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return stored;
}

// The order of the checks decides what is reported when several apply: a missing meeting first,
// then a pending attempt, then a summary that cannot be serialised. These refusals come back as
// values; the error side carries database failures.
DbResult<SummaryProcessesRepository::UserSave> SummaryProcessesRepository::save_user_summary(Pool& pool, std::string_view meeting_id,
                                                                                           const nlohmann::json& summary) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  UserSave outcome = UserSave::Stored;
  // The pending check and the write share one write transaction, so a start cannot slip between them.
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    auto exists = c.fetch_optional<bool>("SELECT 1 AS v FROM meetings WHERE id = ?", {meeting_id},
                                         [](const Row&) -> DbResult<bool> { return true; });
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      log::info(kTarget, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
      outcome = UserSave::MeetingMissing;
      return {};
    }
    auto pending = c.fetch_optional<bool>("SELECT 1 AS v FROM summary_processes WHERE meeting_id = ? AND LOWER(status) = 'pending'",
                                          {meeting_id}, [](const Row&) -> DbResult<bool> { return true; });
    if (!pending) return std::unexpected(pending.error());
    if (*pending) {
      outcome = UserSave::RunPending;
      return {};
    }
    const auto text = serialize(summary, nullptr);
    if (!text) {
      log::error(kTarget, "Can't convert the json to string for saving to Database");
      outcome = UserSave::NotSerialisable;
      return {};
    }
    const DateTimeUtc now = now_utc();
    // Status can be set to completed without the CASE that update_meeting_summary needs, because a
    // pending row has already been turned away in this transaction.
    auto upserted = c.execute(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, 'completed', ?, ?, ?) "
        "ON CONFLICT(meeting_id) DO UPDATE SET result = excluded.result, updated_at = excluded.updated_at, status = 'completed', "
        "error = NULL",
        {meeting_id, now, now, *text});
    if (!upserted) return std::unexpected(upserted.error());
    auto touched = c.execute("UPDATE meetings SET updated_at = ? WHERE id = ?", {now, meeting_id});
    if (!touched) return std::unexpected(touched.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

// Has no start-time guard, so it would also end an attempt that is really running, whose
// completion would then return false. Call interrupted_recent_meeting_ids first if its list is
// needed, because that query looks for rows still pending.
DbResult<std::int64_t> SummaryProcessesRepository::fail_interrupted_attempts(Pool& pool) {
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->execute(
      "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, end_time = ?, result_backup = NULL, "
      "result_backup_timestamp = NULL WHERE LOWER(status) = 'pending'",
      {kInterruptedError, now, now});
}

// The cut-off is inclusive and is compared with created_at as text. Because created_at survives a
// reset, a row first created ten days ago and restarted a minute ago falls outside a one-day
// window.
DbResult<std::vector<std::string>> SummaryProcessesRepository::interrupted_recent_meeting_ids(Pool& pool,
                                                                                            std::chrono::seconds window) {
  const std::string cut_off = cut_off_text(now_utc(), window);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<std::string>(
      "SELECT meeting_id FROM summary_processes WHERE LOWER(status) = 'pending' AND created_at >= ? ORDER BY created_at",
      {cut_off}, [](const Row& row) { return row.text("meeting_id"); });
}

}  // namespace brisel_core::database::repositories::summary
