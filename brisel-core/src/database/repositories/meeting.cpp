/*
 * Reads, pages, renames and deletes meetings in SQLite, each call working on a connection borrowed
 * from the pool. Steps that must hold together run in one transaction, where an error returned
 * from the callback undoes them, while single statements stand alone. The statements for deleting
 * and renaming are separate functions that take a connection, so a caller can also run them inside
 * a transaction of its own. Failures travel back as error values, and a missing row is an empty
 * result, false or an error depending on the method. Deletion goes on after its commit: it tells
 * the caller, empties the write-ahead log and then purges old voice samples.
 */
#include "database/repositories/meeting.h"

#include <set>
#include <unordered_map>

#include "database/repositories/cloud_job_deletions.h"
#include "database/repositories/speaker.h"
#include "database/repositories/speaker_embeddings.h"
#include "database/secure_delete.h"
#include "database/text_index.h"
#include "database/wal_checkpoint.h"
#include "log/log.h"
#include "text/unicode.h"

namespace brisel_core::database::repositories::meeting {
namespace {

constexpr std::string_view kTarget = "brisel_core::database::repositories::meeting";

// Trims only for the test: an id such as " m1 " passes and is then looked up with its spaces.
bool blank(std::string_view id) { return text::trim_unicode_space(id).empty(); }

DbError empty_id() { return DbError::protocol("meeting_id cannot be empty"); }

// Unnamed speakers' samples older than this go after a meeting is deleted.
constexpr std::chrono::seconds kUnnamedSampleAge{30 * 86'400};

}  // namespace

DbResult<sessions::MeetingDetails> MeetingsRepository::get_meeting(Pool& pool, std::string_view meeting_id) {
  if (blank(meeting_id)) return std::unexpected(empty_id());
  std::optional<models::MeetingModel> meeting;
  std::vector<models::Transcript> lines;
  {
    // Borrowed inside this block so that it is given back before the speaker lookup, which goes to
    // the pool itself; one call then doesn't hold two connections at once.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // One snapshot for the row and its lines, even while a save or an edit is under way.
    auto read = (*conn)->read_transaction([&](Connection& c) -> DbResult<void> {
      auto row = c.fetch_optional<models::MeetingModel>(kMeetingRowSql, {meeting_id}, models::MeetingModel::from_row);
      // Two layers: the outer one fails when the statement fails, the inner one is empty when no
      // row has the id.
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(DbError::row_not_found());
      meeting = std::move(*row);
      auto found = c.fetch_all<models::Transcript>("SELECT * FROM transcripts WHERE meeting_id = ?", {meeting_id},
                                                   models::Transcript::from_row);
      if (!found) return std::unexpected(found.error());
      lines = std::move(*found);
      return {};
    });
    if (!read) return std::unexpected(read.error());
  }

  // After the commit, on a connection of its own: the names never hold the snapshot open.
  std::set<std::string> speaker_ids;
  for (const auto& line : lines) {
    // The set drops repeats: lines spoken by A, B and A ask for two speakers, and lines without a
    // speaker add nothing.
    if (line.speaker_id) speaker_ids.insert(*line.speaker_id);
  }
  std::unordered_map<std::string, std::string> names;
  auto speakers = speaker::SpeakersRepository::get_speakers_by_ids(pool, {speaker_ids.begin(), speaker_ids.end()});
  if (!speakers) {
    // Not returned as an error: the map stays empty and the lines go out with their speaker ids
    // but no names.
    log::error(kTarget, "Failed to fetch speakers for meeting {}: {}", meeting_id, speakers.error().display());
  } else {
    for (auto& s : *speakers) names.emplace(std::move(s.id), std::move(s.display_name));
  }

  // The meeting is set here, because a missing row has already left as an error through the failed
  // read.
  sessions::MeetingDetails details{meeting->id, meeting->title, to_db_text(meeting->created_at), to_db_text(meeting->updated_at), {}};
  details.transcripts.reserve(lines.size());
  for (auto& line : lines) {
    std::optional<std::string> name;
    if (line.speaker_id) {
      // The name is copied, not moved, since several lines can share one speaker. An id without an
      // entry in the map keeps its line, with the name absent.
      if (auto it = names.find(*line.speaker_id); it != names.end()) name = it->second;
    }
    // The name was looked up before this point because the line's speaker id is moved away here.
    details.transcripts.push_back({std::move(line.id), std::move(line.transcript), std::move(line.timestamp), line.audio_start_time,
                                   line.audio_end_time, line.duration, std::move(line.speaker_id), std::move(name)});
  }
  return details;
}

DbResult<std::optional<models::MeetingModel>> MeetingsRepository::get_meeting_metadata(Pool& pool, std::string_view meeting_id) {
  if (blank(meeting_id)) return std::unexpected(empty_id());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_optional<models::MeetingModel>(kMeetingRowSql, {meeting_id}, models::MeetingModel::from_row);
}

std::optional<std::string> MeetingsRepository::stored_folder(Pool& pool, std::string_view meeting_id) {
  auto meeting = get_meeting_metadata(pool, meeting_id);
  // A failed read and a missing meeting give the same answer, so a caller that must tell them
  // apart needs get_meeting_metadata.
  if (!meeting || !*meeting) return std::nullopt;
  return (*meeting)->folder_path;
}

DbResult<std::vector<models::MeetingModel>> MeetingsRepository::get_meetings(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::MeetingModel>(
      "SELECT id, title, created_at, updated_at, folder_path, platform, started_at, ended_at, diarization_status, tag FROM meetings "
      "ORDER BY created_at DESC",
      {}, models::MeetingModel::from_row);
}

namespace {
// The statement must name its count "n", the column read here. A COUNT(*) without grouping gives
// exactly one row, even over an empty table, so fetch_one fits.
DbResult<std::int64_t> read_count(Connection& conn, std::string_view sql, std::initializer_list<Value> values) {
  return conn.fetch_one<std::int64_t>(sql, values, [](const Row& row) { return row.integer("n"); });
}
}  // namespace

DbResult<Page<models::MeetingModel>> MeetingsRepository::get_meetings_paginated(Pool& pool, std::int64_t limit, std::int64_t offset) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  Page<models::MeetingModel> page;
  // The total ignores the page bounds: with 45 meetings, limit 20 and offset 40, the page holds 5
  // items and the total is 45.
  auto total = read_count(**conn, "SELECT COUNT(*) AS n FROM meetings", {});
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  auto rows = (*conn)->fetch_all<models::MeetingModel>(
      "SELECT id, title, created_at, updated_at, folder_path, platform, started_at, ended_at, diarization_status, tag FROM meetings "
      "ORDER BY created_at DESC LIMIT ? OFFSET ?",
      {limit, offset}, models::MeetingModel::from_row);
  if (!rows) return std::unexpected(rows.error());
  page.items = std::move(*rows);
  return page;
}

DbResult<Page<models::Transcript>> MeetingsRepository::get_meeting_transcripts_paginated(Pool& pool, std::string_view meeting_id,
                                                                                         std::int64_t limit, std::int64_t offset) {
  if (blank(meeting_id)) return std::unexpected(empty_id());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  Page<models::Transcript> page;
  // Counts with the same meeting filter as the page below, so the total is that of this meeting's
  // lines. An unknown meeting gives 0 and an empty page, not an error.
  auto total = read_count(**conn, "SELECT COUNT(*) AS n FROM transcripts WHERE meeting_id = ?", {meeting_id});
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  auto rows = (*conn)->fetch_all<models::Transcript>(
      "SELECT * FROM transcripts\nWHERE meeting_id = ?\nORDER BY audio_start_time ASC\nLIMIT ? OFFSET ?", {meeting_id, limit, offset},
      models::Transcript::from_row);
  if (!rows) return std::unexpected(rows.error());
  page.items = std::move(*rows);
  return page;
}

// Has no blank-id check, unlike the paged form: an id that matches nothing gives an empty list.
DbResult<std::vector<models::Transcript>> MeetingsRepository::get_all_meeting_transcripts(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::Transcript>("SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC",
                                                {meeting_id}, models::Transcript::from_row);
}

DbResult<void> MeetingsRepository::set_diarization_status(Pool& pool, std::string_view meeting_id, std::string_view status) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute("UPDATE meetings SET diarization_status = ? WHERE id = ?", {status, meeting_id});
  // Only a failed statement is an error; the number of changed rows is not looked at.
  if (!changed) return std::unexpected(changed.error());
  return {};
}

DbResult<std::vector<std::string>> MeetingsRepository::sweep_stale_diarization_status(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // RETURNING gives the ids from the update itself. A separate SELECT could list other meetings
  // than those changed, if a separation started or ended between the two.
  return (*conn)->fetch_all<std::string>("UPDATE meetings SET diarization_status = 'failed' WHERE diarization_status = 'running' RETURNING id", {},
                                         [](const Row& row) { return row.text("id"); });
}

DbResult<bool> MeetingsRepository::try_claim_transcription_webhook_dispatch(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The test for NULL and the write are one statement, and SQLite lets one writer in at a time. Of
  // two callers racing for a meeting, the second finds the time already set, matches no row and
  // gets nothing back.
  auto claimed = (*conn)->fetch_optional<bool>(
      "UPDATE meetings SET transcription_webhook_dispatched_at = ? WHERE id = ? AND transcription_webhook_dispatched_at IS NULL "
      "RETURNING id",
      {now_utc(), meeting_id}, [](const Row&) -> DbResult<bool> { return true; });
  if (!claimed) return std::unexpected(claimed.error());
  return claimed->has_value();
}

// Must run inside a transaction: an error can come after some of the deletes, and only the
// caller's rollback brings those rows back.
DbResult<bool> delete_meeting_with_transaction(Connection& tx, std::string_view meeting_id) {
  // Asked first so that an unknown id leaves every table untouched, including deliveries that
  // merely name it.
  auto exists = tx.fetch_optional<bool>("SELECT 1 FROM meetings WHERE id = ?", {meeting_id}, [](const Row&) -> DbResult<bool> { return true; });
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    log::error(kTarget, "Meeting {} not found for deletion", meeting_id);
    return false;
  }
  // The meeting's cloud job goes with its rows: its id stays owed to the service.
  if (auto kept = cloud_job_deletions::keep_meeting_job(tx, meeting_id); !kept) return std::unexpected(kept.error());
  // The deliveries whose payload names the meeting go too (a "transcription.completed" delivery
  // has no meeting column): a retry must not send a deleted meeting's words.
  for (std::string_view sql : {"DELETE FROM transcript_chunks WHERE meeting_id = ?", "DELETE FROM summary_processes WHERE meeting_id = ?",
                               "DELETE FROM transcripts WHERE meeting_id = ?",
                               "DELETE FROM webhook_deliveries WHERE meeting_id = ?1 OR instr(payload, '\"meeting_id\":\"' || ?1 || '\"') > 0"}) {
    // One bound value serves all four statements, since the last one uses ?1 twice. Its text
    // search includes the closing quote, so "m1" does not match a payload for "m10". It expects no
    // space after the colon, so the payloads must stay compact JSON.
    if (auto done = tx.execute(sql, {meeting_id}); !done) return std::unexpected(done.error());
  }
  auto removed = tx.execute("DELETE FROM meetings WHERE id = ?", {meeting_id});
  if (!removed) return std::unexpected(removed.error());
  return *removed > 0;
}

// The order matters: delete and commit, call `gone`, empty the log, give the connection back, then
// purge voice samples. Failures after the commit are only logged, because the meeting is already
// gone and the answer must stay true.
DbResult<bool> MeetingsRepository::delete_meeting(Pool& pool, std::string_view meeting_id, const std::function<void()>& gone) {
  bool deleted = false;
  {
    auto conn = pool.acquire();
    if (!conn) {
      log::error(kTarget, "Failed to delete meeting {}: {}", meeting_id, conn.error().display());
      return std::unexpected(conn.error());
    }
    // What is deleted is overwritten in the file, and the log that still holds it is emptied
    // below: nothing of a deleted meeting stays readable in the database's files.
    SecureDelete overwriting(**conn);
    // A meeting that is not there rolls back: an empty error stands for "nothing to commit".
    auto done = (*conn)->transaction([&](Connection& tx) -> DbResult<void> {
      auto removed = delete_meeting_with_transaction(tx, meeting_id);
      if (!removed) return std::unexpected(removed.error());
      // Set before the commit, so it alone does not prove the deletion. True beside a failed
      // transaction means the rows were removed inside it and a later step failed, which rolled
      // them back.
      deleted = *removed;
      if (!deleted) return std::unexpected(DbError::row_not_found());
      return forget_removed_text(tx);
    });
    if (!done && deleted) {
      // The commit itself failed.
      log::error(kTarget, "Failed to delete meeting {}: {}", meeting_id, done.error().display());
      return std::unexpected(done.error());
    }
    // Lets the row-not-found error through to the plain false below, while every other failure is
    // reported.
    if (!done && done.error().kind() != DbError::Kind::RowNotFound) {
      log::error(kTarget, "Failed to delete meeting {}: {}", meeting_id, done.error().display());
      return std::unexpected(done.error());
    }
    // Runs while this call still holds its connection, so a callback that uses the pool needs a
    // second one.
    if (deleted && gone) gone();
    if (deleted && !checkpoint_truncate(**conn, *sync::system_clock())) {
      log::warn(kTarget, "The log of the deleted meeting {} could not be emptied: another connection kept reading", meeting_id);
    }
  }
  if (!deleted) return false;
  log::info(kTarget, "Successfully deleted meeting {} and all associated data", meeting_id);
  if (auto purged = speaker_embeddings::SpeakerEmbeddingsRepository::purge_unnamed(pool, kUnnamedSampleAge); !purged) {
    log::error(kTarget, "Failed to purge unnamed voice samples after deleting {}: {}", meeting_id, purged.error().display());
  }
  return true;
}

// Needs the caller's transaction: without one, a failure of the second update would leave the new
// title beside the old meeting_name.
DbResult<bool> MeetingsRepository::rename_in(Connection& c, std::string_view meeting_id, std::string_view title) {
  auto changed = c.execute("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", {title, now_utc(), meeting_id});
  if (!changed) return std::unexpected(changed.error());
  // Leaves before the chunks are touched, so an unknown id changes nothing in either table.
  if (*changed == 0) return false;
  // The chunks carry their own copy of the title. A meeting without chunks changes no row here and
  // still counts as renamed.
  auto chunks = c.execute("UPDATE transcript_chunks SET meeting_name = ? WHERE meeting_id = ?", {title, meeting_id});
  if (!chunks) return std::unexpected(chunks.error());
  return true;
}

DbResult<bool> MeetingsRepository::update_meeting_name(Pool& pool, std::string_view meeting_id, std::string_view title) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  bool renamed = false;
  // With no meeting row nothing is written, so the commit leaves the database as a rollback would.
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    auto r = rename_in(c, meeting_id, title);
    if (!r) return std::unexpected(r.error());
    // Carried out of the callback by reference and returned only once the commit has succeeded.
    renamed = *r;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return renamed;
}

}  // namespace brisel_core::database::repositories::meeting
