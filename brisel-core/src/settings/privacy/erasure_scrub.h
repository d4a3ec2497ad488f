// Scrubbing the name out of stored records: one generic table pass, and the fixed list of the
// texts that belong to one meeting. Counting mode only reads; changing mode writes each changed
// column back with one statement, on the caller's connection (and inside the caller's
// transaction, when it holds one). Counts are of mentions, not of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/connection.h"
#include "settings/privacy/erasure.h"

namespace brisel_core::settings::privacy::erasure {

// A column to scrub; a JSON column has the name removed from its document's strings.
struct ColumnSpec {
  std::string_view name;
  bool json = false;
};

// Rows whose `column` holds one of `ids` are neither scrubbed nor counted; NULL protects nothing.
struct SkipFilter {
  std::string_view column;
  const IdSet* ids = nullptr;
};

// Scrubs `columns` of the rows of `table` that meet `condition` (its parameters bound as text, in
// order). Table, column and condition texts are written into the SQL and must be fixed names of
// the program, never outside input; only the parameters are bound values.
database::DbResult<std::uint64_t> scrub_table(database::Connection& c, std::string_view table, std::span<const ColumnSpec> columns,
                                              std::string_view condition, std::span<const std::string> parameters,
                                              std::optional<SkipFilter> skip, const Needle& needle, ScrubMode mode);

// Every stored text of the meeting, in a fixed order: the meeting's title and attendees, its
// lines, edits and quotes (rows of the lines in `skip_lines` left out), transcription chunks,
// outcome results and their backups, notes, typed notes, consent participants, and its webhook
// deliveries. Stops at the first database failure.
database::DbResult<std::uint64_t> scrub_sources(database::Connection& c, std::string_view meeting_id, const IdSet& skip_lines,
                                                const Needle& needle, ScrubMode mode);

// The meeting's webhook deliveries: those whose `meeting_id` is the meeting, and those whose
// payload holds the compact member "meeting_id":"<id>". A changed payload gets its SHA-256 anew.
database::DbResult<std::uint64_t> scrub_deliveries(database::Connection& c, std::string_view meeting_id, const Needle& needle, ScrubMode mode);

}  // namespace brisel_core::settings::privacy::erasure
