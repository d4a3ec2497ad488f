// One meeting at a time: its record, all its lines, its speaker-separation state, and deleting it
// with everything that hangs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/meeting.h"
#include "database/models/transcript.h"
#include "database/pool.h"
#include "sessions/meeting_details.h"

namespace brisel_core::database::repositories::meeting {

// The meeting row statement every reader of one meeting shares.
inline constexpr std::string_view kMeetingRowSql =
    "SELECT id, title, created_at, updated_at, folder_path, platform, started_at, ended_at, diarization_status, tag FROM meetings WHERE id = ?";

// One page of a list and the number of all its rows, whatever the page.
template <typename T>
struct Page {
  std::vector<T> items;
  std::int64_t total = 0;
};

struct MeetingsRepository {
  // The meeting and its lines, read as one snapshot, each line with its speaker's name when the
  // speaker exists. A blank id fails with "meeting_id cannot be empty"; a missing meeting with
  // the row-not-found error. A failed speaker lookup only costs the names (and is logged).
  static DbResult<sessions::MeetingDetails> get_meeting(Pool& pool, std::string_view meeting_id);
  // The meeting row, or nothing; a blank id fails as above. The id is looked up as given.
  static DbResult<std::optional<models::MeetingModel>> get_meeting_metadata(Pool& pool, std::string_view meeting_id);
  // The meeting's folder as stored at this moment; none without a meeting, a folder or a read.
  // Work that writes into the folder when it ends asks this then, never when it began: an erasure
  // may have renamed the folder meanwhile.
  static std::optional<std::string> stored_folder(Pool& pool, std::string_view meeting_id);
  // Every meeting, newest first (creation times compared as stored text).
  static DbResult<std::vector<models::MeetingModel>> get_meetings(Pool& pool);
  // Newest first. `limit` and `offset` reach SQLite unchanged: a negative limit means no bound, a
  // negative offset counts as 0. The count and the page are two statements, not one snapshot.
  static DbResult<Page<models::MeetingModel>> get_meetings_paginated(Pool& pool, std::int64_t limit, std::int64_t offset);
  // One page of the meeting's lines, lines without a start time first, then by start time; limit
  // and offset as above. A blank id fails with "meeting_id cannot be empty".
  static DbResult<Page<models::Transcript>> get_meeting_transcripts_paginated(Pool& pool, std::string_view meeting_id, std::int64_t limit,
                                                                             std::int64_t offset);
  // Every line of the meeting, lines without a start time first, then by start time.
  static DbResult<std::vector<models::Transcript>> get_all_meeting_transcripts(Pool& pool, std::string_view meeting_id);
  // Stores the word as given; a missing meeting changes nothing and is no error.
  // Renames the meeting (and its transcript record's meeting_name) in one transaction, moving its
  // updated_at; false, with nothing changed, when no meeting has the id.
  static DbResult<bool> update_meeting_name(Pool& pool, std::string_view meeting_id, std::string_view title);
  // The same two changes on `c`, inside a transaction the caller holds.
  static DbResult<bool> rename_in(Connection& c, std::string_view meeting_id, std::string_view title);
  static DbResult<void> set_diarization_status(Pool& pool, std::string_view meeting_id, std::string_view status);
  // Turns every "running" separation into "failed" in one statement; answers those meetings' ids.
  static DbResult<std::vector<std::string>> sweep_stale_diarization_status(Pool& pool);
  // Marks the meeting's "transcription.completed" webhook as sent, now, in one statement and only
  // while it is unmarked: true for the one caller that marked it, false once it is marked (or
  // when no meeting has the id). Nothing ever unmarks it.
  static DbResult<bool> try_claim_transcription_webhook_dispatch(Pool& pool, std::string_view meeting_id);
  // Deletes the meeting with its lines, chunks, outcome job and deliveries in one transaction,
  // then purges unnamed speakers' voice data older than 30 days. False when no meeting had the id.
  // The meeting's folder on disk is left alone. `gone` is called once the rows are gone (the
  // deletion committed), before the log that still holds them is emptied, which waits (up to
  // kCheckpointLimit) for other connections' reads: what shows the meeting elsewhere hears it then.
  static DbResult<bool> delete_meeting(Pool& pool, std::string_view meeting_id, const std::function<void()>& gone = {});
};

// The deletion's statements inside a transaction the caller holds; false when no meeting had the id.
DbResult<bool> delete_meeting_with_transaction(Connection& tx, std::string_view meeting_id);

}  // namespace brisel_core::database::repositories::meeting
