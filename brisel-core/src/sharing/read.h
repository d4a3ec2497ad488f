// The reads of one meeting that every export and outgoing payload starts from. Each is one
// statement on the pool; nothing here writes or caches. The edit overlay that turns the lines and
// the user's corrections into what is shown is `apply_edits` (database/repositories/transcript_edit.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/meeting.h"
#include "database/models/speaker.h"
#include "database/models/transcript.h"
#include "database/models/transcript_edit.h"
#include "database/pool.h"

namespace brisel_core::sharing::read {

// Every line of the meeting, lines without a start time first, then by start time.
database::DbResult<std::vector<database::models::Transcript>> all_transcripts(database::Pool& pool, std::string_view meeting_id);

// The speakers whose id is in `ids`, in the database's order; an empty list reads nothing. One
// bound parameter per entry, so callers pass each id once.
database::DbResult<std::vector<database::models::Speaker>> speakers_by_ids(database::Pool& pool, const std::vector<std::string>& ids);

// The meeting row, or nothing. A blank id fails with the invalid-data error "meeting_id cannot be
// empty" without a statement; otherwise the id is looked up exactly as given.
database::DbResult<std::optional<database::models::MeetingModel>> meeting_metadata(database::Pool& pool, std::string_view meeting_id);

// The meeting's corrections, oldest first.
database::DbResult<std::vector<database::models::TranscriptEdit>> edits_for_meeting(database::Pool& pool, std::string_view meeting_id);

}  // namespace brisel_core::sharing::read
