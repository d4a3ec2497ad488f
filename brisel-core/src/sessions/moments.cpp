/*
 * Finds transcript lines that contain a text and returns them with their meeting's details. SQL
 * does the matching on text, speaker and tag; the date range, the order and the limit are applied
 * afterwards in memory. They have to come in that sequence, so that the limit cuts a list already
 * filtered and sorted.
 */
#include "sessions/moments.h"

#include <algorithm>

#include "database/models/json_writer.h"
#include "text/unicode.h"

namespace brisel_core::sessions::moments {
namespace {

using database::DateTimeUtc;
using database::DbResult;
using database::Row;

// The line as corrected: a correction's text and speaker win over the line's own.
constexpr std::string_view kSearchSql =
    "SELECT m.id AS meeting_id, m.title, m.created_at, m.started_at, m.tag, t.id AS line_id, t.audio_start_time AS t, "
    "COALESCE(e.text, t.transcript) AS text, s.display_name AS speaker FROM transcripts t JOIN meetings m ON m.id = t.meeting_id "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id "
    "LEFT JOIN speakers s ON s.id = COALESCE(e.speaker_id, t.speaker_id) "
    "WHERE COALESCE(e.text, t.transcript) LIKE ? ESCAPE '\\' AND (?2 IS NULL OR s.display_name = ?2 COLLATE NOCASE) "
    "AND (?3 IS NULL OR m.tag = ?3 COLLATE NOCASE)";

// Builds a "contains" pattern in which the user's own wildcards are plain characters: 50%_a
// becomes %50\%\_a%. The backslash must stay the ESCAPE character named in the query. Going byte
// by byte is fine for UTF-8, as these ASCII characters never occur inside a longer sequence.
std::string like_pattern(std::string_view query) {
  std::string pattern = "%";
  for (const char c : query) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

// Text that does not parse gives the same empty result as no text, which leaves that side of the
// range open.
std::optional<DateTimeUtc> bound(const std::optional<std::string>& text) {
  return text ? database::parse_rfc3339(*text) : std::nullopt;
}

// Stops at the first column that cannot be read and returns its error.
DbResult<Moment> moment_of(const Row& row) {
  Moment m;
  auto meeting_id = row.text("meeting_id");
  if (!meeting_id) return std::unexpected(meeting_id.error());
  auto title = row.text("title");
  if (!title) return std::unexpected(title.error());
  auto created = row.time("created_at");
  if (!created) return std::unexpected(created.error());
  auto started = row.optional_text("started_at");
  if (!started) return std::unexpected(started.error());
  auto tag = row.optional_text("tag");
  if (!tag) return std::unexpected(tag.error());
  auto line_id = row.text("line_id");
  if (!line_id) return std::unexpected(line_id.error());
  auto t = row.optional_real("t");
  if (!t) return std::unexpected(t.error());
  auto text = row.text("text");
  if (!text) return std::unexpected(text.error());
  auto speaker = row.optional_text("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  // A meeting without a start time, or with one that does not parse, is dated by its creation
  // time. Filtering and sorting use this chosen value.
  std::optional<DateTimeUtc> started_at = *started ? database::parse_rfc3339(**started) : std::nullopt;
  return Moment{std::move(*meeting_id), std::move(*title), started_at.value_or(*created), std::move(*line_id), *t,
                std::move(*text), std::move(*speaker), std::move(*tag)};
}

}  // namespace

void Moment::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out)
      .text("meetingId", meeting_id)
      .text("title", title)
      .text("startedAt", database::to_db_text(started_at))
      .text("lineId", line_id)
      .real("t", t)
      .text("text", text)
      .text("speaker", speaker)
      .text("tag", tag)
      .close();
}

DbResult<std::vector<Moment>> search_moments(database::Pool& pool, std::string_view query, const std::optional<std::string>& speaker,
                                             const std::optional<std::string>& tag, const std::optional<std::string>& from,
                                             const std::optional<std::string>& to, std::size_t limit) {
  const std::string_view trimmed = text::trim_unicode_space(query);
  // An empty text would give the pattern "%%", which matches every line, so it answers with no
  // moments instead.
  if (trimmed.empty()) return std::vector<Moment>{};
  std::vector<Moment> rows;
  {
    // Borrowed only for this block; filtering and sorting need no connection.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // The order of the arguments follows the placeholders: the pattern is 1, the speaker ?2, the
    // tag ?3. An absent speaker or tag is bound as NULL, which switches its condition off.
    auto found = (*conn)->fetch_all<Moment>(kSearchSql, {like_pattern(trimmed), speaker, tag}, moment_of);
    if (!found) return std::unexpected(found.error());
    rows = std::move(*found);
  }
  const auto lower = bound(from);
  const auto upper = bound(to);
  // The range includes `from` and excludes `to`, so a meeting that starts exactly on a shared
  // boundary falls in only one of two adjoining ranges.
  std::erase_if(rows, [&](const Moment& m) { return (lower && m.started_at < *lower) || (upper && !(m.started_at < *upper)); });
  // Newest meeting first; within one, spoken order, a line without a time first.
  std::stable_sort(rows.begin(), rows.end(), [](const Moment& a, const Moment& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    // True only if the first has no time and the second has one. Two lines without a time count as
    // equal, as the sort's ordering rules demand, and the stable sort leaves them in the order the
    // query gave.
    if (!a.t || !b.t) return !a.t && b.t;
    return *a.t < *b.t;
  });
  // Since the newest come first, the cut drops the oldest moments; a limit of 0 leaves an empty
  // list.
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace brisel_core::sessions::moments
