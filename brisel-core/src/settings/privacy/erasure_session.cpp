/*
 * Erases one meeting from the database, or takes a person out of it and keeps the rest. Both entry
 * points run their steps inside one transaction and turn the first failed statement into an error
 * result, so a caller never sees a half-done meeting. Taking a person out goes in a fixed order:
 * lines removed (in one mode), speaker ids moved to placeholders, stored texts scrubbed, a running
 * outcome attempt ended, the erasure recorded, the folder marked. What was removed is handed back
 * in a SessionChange, because the folder's files are not touched here.
 */
#include "settings/privacy/erasure_session.h"

#include <unordered_set>

#include "database/date_time.h"
#include "database/repositories/cloud_job_deletions.h"
#include "settings/privacy/erasure_scrub.h"
#include "text/uuid.h"

namespace brisel_core::settings::privacy::erasure {
namespace {

using database::Connection;
using database::DbResult;
using database::Row;

// The deliveries scrub_deliveries finds for a meeting: by their column, or by the compact member.
constexpr std::string_view kDeleteDeliveries =
    "DELETE FROM webhook_deliveries WHERE meeting_id = ?1 OR instr(payload, '\"meeting_id\":\"' || ?1 || '\"') > 0";

// In this order: rows that point at lines go before the lines.
constexpr std::string_view kMeetingTables[] = {
    "quotes",       "transcript_edits",    "transcript_chunks", "summary_processes", "transcripts",       "meeting_notes",
    "meeting_typed_notes", "meeting_markers", "meeting_gaps",   "meeting_consent",   "meeting_erasures",
};

// Lines and edits each carry a speaker id, so both are read; UNION yields an id found in both only
// once, and it gets one placeholder.
constexpr std::string_view kSpeakerIdsOfMeeting =
    "SELECT speaker_id FROM transcripts WHERE meeting_id = ?1 AND speaker_id IS NOT NULL "
    "UNION SELECT speaker_id FROM transcript_edits WHERE meeting_id = ?1 AND speaker_id IS NOT NULL";

constexpr std::string_view kNamesOfMeetingSpeakers =
    "SELECT display_name FROM speakers WHERE id IN (" 
    "SELECT speaker_id FROM transcripts WHERE meeting_id = ?1 AND speaker_id IS NOT NULL "
    "UNION SELECT speaker_id FROM transcript_edits WHERE meeting_id = ?1 AND speaker_id IS NOT NULL)";

// Clears the backup along with the result, since either may hold words of the removed lines.
constexpr std::string_view kBlankOutcome =
    "UPDATE summary_processes SET result = NULL, result_backup = NULL, result_backup_timestamp = NULL, status = 'failed', "
    "error = ? WHERE meeting_id = ?";

// An outcome attempt still under way read the lines before the erasure: its write-back, whenever
// it comes, is refused, since every ending of an attempt is guarded by its still being pending.
constexpr std::string_view kEndRunningAttempt =
    "UPDATE summary_processes SET status = 'cancelled', error = ?, updated_at = ?, end_time = ?, result_backup = NULL, "
    "result_backup_timestamp = NULL WHERE meeting_id = ? AND LOWER(status) = 'pending'";

// On a key conflict the older row is replaced, so its counts are not added to the new ones.
constexpr std::string_view kRecordErasure =
    "INSERT OR REPLACE INTO meeting_erasures (meeting_id, receipt_id, applied_at, mode, lines_removed, mentions_replaced, held) "
    "VALUES (?, ?, ?, ?, ?, ?, 0)";

DbResult<std::vector<std::string>> texts(Connection& c, std::string_view sql, std::string_view meeting_id, std::string_view column) {
  return c.fetch_all<std::string>(sql, {meeting_id}, [column](const Row& row) { return row.text(column); });
}

// removeLines: the lines whose current speaker is the person's, with their edits and quotes.
DbResult<void> remove_person_lines(Connection& c, std::string_view meeting_id, const IdSet& speakers, SessionChange& change) {
  // The lines are loaded into memory before the first delete, so the loop does not read from
  // tables it is changing.
  auto lines = load_lines(c, meeting_id);
  if (!lines) return std::unexpected(lines.error());
  for (const auto& line : *lines) {
    const auto& speaker = line.effective_speaker();
    if (!speaker || !speakers.contains(*speaker)) continue;
    for (std::string_view sql : {"DELETE FROM transcript_edits WHERE meeting_id = ? AND line_id = ?",
                                 "DELETE FROM quotes WHERE meeting_id = ? AND line_id = ?"}) {
      if (auto done = c.execute(sql, {meeting_id, line.id}); !done) return std::unexpected(done.error());
    }
    if (auto done = c.execute("DELETE FROM transcripts WHERE id = ?", {line.id}); !done) return std::unexpected(done.error());
    ++change.lines_removed;
    // With the row gone, the text and start time are what files::is_removed can match against the
    // copies in the folder's JSON files.
    change.removed_lines.push_back({line.text, line.audio_start_time});
  }
  // With no line removed, the outcome and the chunks stay and are only scrubbed later.
  if (change.lines_removed == 0) return {};
  auto blanked = c.execute(kBlankOutcome, {kBlankedNote, meeting_id});
  if (!blanked) return std::unexpected(blanked.error());
  change.outcome_blanked = *blanked > 0;
  // Empties every chunk of the meeting, whoever spoke: nothing here ties a chunk to a line, so the
  // removed words can't be picked out.
  if (auto done = c.execute("UPDATE transcript_chunks SET transcript_text = '' WHERE meeting_id = ?", {meeting_id}); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

DbResult<void> delete_session_rows(Connection& c, std::string_view meeting_id) {
  return c.transaction([&](Connection& tx) -> DbResult<void> {
    // The meeting's cloud job goes with its rows: its id stays owed to the service.
    if (auto kept = database::repositories::cloud_job_deletions::keep_meeting_job(tx, meeting_id); !kept) return kept;
    if (auto done = tx.execute(kDeleteDeliveries, {meeting_id}); !done) return std::unexpected(done.error());
    for (auto table : kMeetingTables) {
      // SQL cannot bind a table name, so it is joined into the text; it must come only from the
      // fixed list above.
      const std::string sql = "DELETE FROM " + std::string(table) + " WHERE meeting_id = ?";
      if (auto done = tx.execute(sql, {meeting_id}); !done) return std::unexpected(done.error());
    }
    if (auto done = tx.execute("DELETE FROM meetings WHERE id = ?", {meeting_id}); !done) return std::unexpected(done.error());
    return {};
  });
}

DbResult<SessionChange> apply_session(Connection& c, const MeetingRow& meeting, const Needle& needle, const IdSet& speakers,
                                      ErasureMode mode, std::string_view receipt_id) {
  SessionChange change;
  auto done = c.transaction([&](Connection& tx) -> DbResult<void> {
    change = SessionChange{};
    // Must come before the reassignment: removal finds lines by the person's speaker ids, and once
    // those are placeholders no line would match.
    if (mode == ErasureMode::RemoveLines) {
      if (auto removed = remove_person_lines(tx, meeting.id, speakers, change); !removed) return removed;
    }
    // Runs in either mode: after a removal, a line now credited to someone else may still carry
    // the person's id in its row or its edit.
    if (auto moved = reassign_to_placeholders(tx, meeting.id, speakers); !moved) return moved;
    auto mentions = scrub_sources(tx, meeting.id, IdSet{}, needle, ScrubMode::Changing);
    if (!mentions) return std::unexpected(mentions.error());
    change.mentions_replaced = static_cast<std::int64_t>(*mentions);
    const std::string now = database::to_db_text(database::now_utc());
    auto ended = tx.execute(kEndRunningAttempt, {kStoppedNote, now, now, meeting.id});
    if (!ended) return std::unexpected(ended.error());
    change.attempt_ended = *ended > 0;
    auto recorded = tx.execute(kRecordErasure, {meeting.id, receipt_id, database::to_db_text(database::now_utc()), mode.text(),
                                                change.lines_removed, change.mentions_replaced});
    if (!recorded) return std::unexpected(recorded.error());
    // Marked in the same transaction, so if the program stops after the commit, the folder pass is
    // still known to be owed. OR IGNORE leaves an existing mark as it is.
    if (meeting.folder_path) {
      auto pending = tx.execute("INSERT OR IGNORE INTO erasure_pending_folders (meeting_id) VALUES (?)", {meeting.id});
      if (!pending) return std::unexpected(pending.error());
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return change;
}

DbResult<void> reassign_to_placeholders(Connection& c, std::string_view meeting_id, const IdSet& speakers) {
  auto ids = texts(c, kSpeakerIdsOfMeeting, meeting_id, "speaker_id");
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    if (!speakers.contains(id)) continue;
    // Asked for anew on each round, after the previous speaker's rows were moved, so the names
    // just given count as taken: two matched speakers in a meeting with no such names become
    // "Speaker 1" and "Speaker 2".
    auto placeholder = fresh_placeholder(c, meeting_id);
    if (!placeholder) return std::unexpected(placeholder.error());
    for (std::string_view sql : {"UPDATE transcripts SET speaker_id = ? WHERE meeting_id = ? AND speaker_id = ?",
                                 "UPDATE transcript_edits SET speaker_id = ? WHERE meeting_id = ? AND speaker_id = ?"}) {
      if (auto moved = c.execute(sql, {placeholder->id, meeting_id, id}); !moved) return std::unexpected(moved.error());
    }
  }
  return {};
}

DbResult<Placeholder> fresh_placeholder(Connection& c, std::string_view meeting_id) {
  auto names = texts(c, kNamesOfMeetingSpeakers, meeting_id, "display_name");
  if (!names) return std::unexpected(names.error());
  const std::unordered_set<std::string> taken(names->begin(), names->end());
  Placeholder placeholder{"speaker-" + text::new_uuid_v4(), {}};
  // Ends because the taken names are finite. With "Speaker 1", "Speaker 3" and "Anna" taken, n
  // stops at 2. The comparison is exact, so "speaker 2" would not block it.
  for (unsigned n = 1;; ++n) {
    placeholder.display_name = "Speaker " + std::to_string(n);
    if (!taken.contains(placeholder.display_name)) break;
  }
  const std::string now = database::to_db_text(database::now_utc());
  // Voiceprint and model are NULL, so nothing of the person's voice passes to the placeholder.
  auto inserted = c.execute(
      "INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES (?, ?, NULL, NULL, ?, ?)",
      {placeholder.id, placeholder.display_name, now, now});
  if (!inserted) return std::unexpected(inserted.error());
  return placeholder;
}

}  // namespace brisel_core::settings::privacy::erasure
