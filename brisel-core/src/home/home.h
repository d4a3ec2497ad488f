// Home's search of the transcript lines of all meetings ("moments"): the lines whose text, as
// corrected, contains the query, optionally narrowed to one speaker, one tag and a span of
// meeting starts, newest meeting first. Reads only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::sync {
class CancelToken;
}

namespace brisel_core::home {

class MeetingsSeen;

// The most lines one search answers.
inline constexpr std::size_t kMaxMoments = 100;

// One row of the search statement.
struct MomentRow {
  std::string meeting_id;
  std::string title;
  database::DateTimeUtc created_at{};
  std::optional<std::string> started_at;  // as stored
  std::optional<std::string> tag;
  std::string line_id;
  std::optional<double> t;  // the line's start, seconds from the recording start
  std::string text;         // the line as corrected
  std::optional<std::string> speaker;  // display name of the line's (corrected) speaker

  static database::DbResult<MomentRow> from_row(const database::Row& row);
  // `started_at` when it reads as RFC 3339, else `created_at`.
  database::DateTimeUtc instant() const;
};

struct Moment {
  std::string meeting_id;
  std::string title;
  database::DateTimeUtc started_at{};
  std::string line_id;
  std::optional<double> t;
  std::string text;
  std::optional<std::string> speaker;
  std::optional<std::string> tag;

  // {"meetingId","title","startedAt","lineId","t","text","speaker","tag"}, the time as RFC 3339
  // in UTC with "+00:00".
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// How many lines match in all, and in how many meetings.
struct MomentCounts {
  std::size_t total = 0;
  std::size_t meetings = 0;
};

// Below this many lines the counts' scan runs in one slice on the caller's connection; above it,
// in slices at once on connections of their own.
inline constexpr std::int64_t kSliceFrom = 100'000;

// The first lines read this many of the newest lines first, then spans twice as wide each time,
// up to 64 times this many.
inline constexpr std::int64_t kFirstSpan = 4'096;

// A span of the first lines at least this wide is read in slices at once, each on a connection
// of its own, as the counts are: a word that only old meetings hold reads the library through.
inline constexpr std::int64_t kSlicedSpanFrom = 32'768;

// The lines whose corrected text contains the trimmed query ("%", "_" and "\" match only
// themselves; ASCII letters match in either case, other letters only as written). `speaker` and
// `tag` compare with the display name and the meeting's tag without ASCII case; `from` (included)
// and `to` (excluded) are RFC 3339 texts bounding the meeting's start, one that does not read sets
// no bound. At most kMaxMoments lines: newest meeting first, each meeting's lines by time, a line
// without a time first. A blank query answers nothing without reading. Reads from the newest lines
// back and stops once no line further back can take a place, so a common word answers without
// reading the library through. The meetings are `seen`'s view of them (home/meetings_seen.h): one
// per application, so that a search reads no meeting while none has changed. Fails with "Search
// failed: {}"; once `stop` is cancelled it ends soon, with "Search stopped: a newer search took
// its place".
std::expected<std::vector<Moment>, std::string> search_moments(database::Pool& pool, MeetingsSeen& seen, std::string_view query,
                                                               const std::optional<std::string>& speaker,
                                                               const std::optional<std::string>& tag,
                                                               const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to, const sync::CancelToken* stop = nullptr,
                                                               std::int64_t first_span = kFirstSpan, std::int64_t sliced_from = kSlicedSpanFrom);

// How many lines search_moments' filters match in all: every line is read, in slices at once in a
// large library. Fails and stops as search_moments does.
std::expected<MomentCounts, std::string> count_moments(database::Pool& pool, MeetingsSeen& seen, std::string_view query, const std::optional<std::string>& speaker,
                                                       const std::optional<std::string>& tag, const std::optional<std::string>& from,
                                                       const std::optional<std::string>& to, const sync::CancelToken* stop = nullptr,
                                                       std::int64_t slice_from = kSliceFrom);

}  // namespace brisel_core::home
