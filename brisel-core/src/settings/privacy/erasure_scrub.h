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
// outcome results and their backups, notes, typed notes, consent participants, its tag, and its
// webhook deliveries. Stops at the first database failure.
database::DbResult<std::uint64_t> scrub_sources(database::Connection& c, std::string_view meeting_id, const IdSet& skip_lines,
                                                const Needle& needle, ScrubMode mode);

// The counting pass over one meeting's lines, each row read once: the lines whose effective speaker
// is one of `speakers` (their ids, as scrub_sources takes them to leave out), whether any line's own
// or corrected speaker is one of them, and the name in the texts of every other line. No order.
struct LinesCount {
  IdSet attributed;
  std::uint64_t line_count = 0;
  std::uint64_t mentions = 0;
  bool speaks = false;
};
database::DbResult<LinesCount> count_lines(database::Connection& c, std::string_view meeting_id, const IdSet& speakers, const Needle& needle);

// The name in every webhook delivery, read in one pass for all `meetings`: by meeting id, the
// mentions scrub_deliveries counts for that meeting (a delivery that two meetings find counts for
// each). Meetings that find none are absent.
database::DbResult<DeliveryMentions> count_deliveries(database::Connection& c, std::span<const MeetingRow> meetings, const Needle& needle);

// Counting mode of scrub_sources for a meeting whose lines and deliveries were counted by the two
// passes above: every other source, the tag included, with the rows of `skip_lines` left out.
database::DbResult<std::uint64_t> count_other_sources(database::Connection& c, std::string_view meeting_id, const IdSet& skip_lines,
                                                      const Needle& needle);

// The meeting's tag, when it names the person: 1, and in changing mode the meeting is untagged
// (the tag itself is erase_tags' business). A tag is a name the person may be found under, as a
// vocabulary term is.
database::DbResult<std::uint64_t> untag_meeting(database::Connection& c, std::string_view meeting_id, const Needle& needle, ScrubMode mode);

// The tags naming the person: each deleted (in changing mode), with the send rule on it, unless a
// held meeting carries it; then it is kept. Run after every meeting was handled, so that only held
// meetings still carry such a tag.
struct TagsErased {
  std::uint64_t deleted = 0;
  std::uint64_t kept = 0;
  std::uint64_t rules_ended = 0;
};
database::DbResult<TagsErased> erase_tags(database::Connection& c, const Needle& needle, ScrubMode mode);

// The meeting's webhook deliveries: those whose `meeting_id` is the meeting, and those whose
// payload holds the compact member "meeting_id":"<id>". A changed payload gets its SHA-256 anew.
database::DbResult<std::uint64_t> scrub_deliveries(database::Connection& c, std::string_view meeting_id, const Needle& needle, ScrubMode mode);

}  // namespace brisel_core::settings::privacy::erasure
