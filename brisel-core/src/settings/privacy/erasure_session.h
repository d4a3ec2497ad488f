// The erasure of one meeting in the database: deleting it, or taking the person out of it (their
// speakers moved to neutral placeholders, in one mode their lines removed, the name replaced in
// every stored text). Each operation is one transaction on the caller's connection: all of it is
// committed, or nothing of it is left. The meeting folder is the run's business (files.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/erasure_receipts.h"
#include "settings/privacy/files.h"

namespace brisel_core::settings::privacy::erasure {

// The text a blanked outcome keeps in its `error`.
inline constexpr std::string_view kBlankedNote =
    "The outcome was removed because lines were erased from this session. Write it again to make a new one.";

// What taking the person out of one meeting did.
struct SessionChange {
  std::vector<files::RemovedLine> removed_lines;  // in deletion order
  std::int64_t lines_removed = 0;
  std::int64_t mentions_replaced = 0;
  bool outcome_blanked = false;
  // An outcome attempt was under way and was ended, so that its write-back is refused.
  bool attempt_ended = false;
};

// The error of an outcome attempt the erasure ended.
inline constexpr std::string_view kStoppedNote = "Writing the outcome was stopped by an erasure request.";

// A new placeholder speaker.
struct Placeholder {
  std::string id;            // "speaker-" and a version 4 UUID
  std::string display_name;  // "Speaker <n>", the lowest n no speaker of the meeting is called
};

// Deletes the meeting's rows in every meeting table, its webhook deliveries (also those of other
// rows whose payload names it) and the meeting itself. Speakers and the folder are left.
database::DbResult<void> delete_session_rows(database::Connection& c, std::string_view meeting_id);

// Takes the person out of the meeting in the replace or removeLines mode, records it under the
// receipt, and, when the meeting has a folder, marks its folder pass as pending until the run
// clears it.
database::DbResult<SessionChange> apply_session(database::Connection& c, const MeetingRow& meeting, const Needle& needle,
                                                const IdSet& speakers, ErasureMode mode, std::string_view receipt_id);

// Inside the meeting's transaction: every matched speaker of the meeting's lines and edits moved to
// a placeholder of its own.
database::DbResult<void> reassign_to_placeholders(database::Connection& c, std::string_view meeting_id, const IdSet& speakers);

// Inside the meeting's transaction: a new placeholder speaker for the meeting.
database::DbResult<Placeholder> fresh_placeholder(database::Connection& c, std::string_view meeting_id);

}  // namespace brisel_core::settings::privacy::erasure
