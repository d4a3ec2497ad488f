#include "home/home.h"

#include <algorithm>
#include <utility>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "database/repositories/transcripts.h"
#include "text/unicode.h"

namespace brisel_core::home {
namespace {

using database::DbResult;
using database::Row;

// The pattern's leading "%" rules out any index on the text, so every line is read once. The
// corrected text decides, but looking up every line's correction, meeting and speaker first would
// cost several times the scan itself; so the first condition keeps only the lines whose own text
// matches or whose correction's text matches (the corrections' texts read once, as a list), and
// only those are looked up (meeting by id, correction by (meeting_id, line_id), speaker by id)
// and held to the exact rule. The speaker of a line is its correction's speaker when it names one.
constexpr std::string_view kSearchSql =
    "SELECT m.id AS meeting_id, m.title AS title, m.created_at AS created_at, m.started_at AS started_at, m.tag AS tag, "
    "t.id AS line_id, t.audio_start_time AS t, COALESCE(e.text, t.transcript) AS text, s.display_name AS speaker "
    "FROM transcripts t "
    "JOIN meetings m ON m.id = t.meeting_id "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id "
    "LEFT JOIN speakers s ON s.id = COALESCE(e.speaker_id, t.speaker_id) "
    "WHERE (t.transcript LIKE ?1 ESCAPE '\\' OR t.id IN (SELECT c.line_id FROM transcript_edits c WHERE c.text LIKE ?1 ESCAPE '\\')) "
    "AND COALESCE(e.text, t.transcript) LIKE ?1 ESCAPE '\\' "
    "AND (?2 IS NULL OR s.display_name = ?2 COLLATE NOCASE) "
    "AND (?3 IS NULL OR m.tag = ?3 COLLATE NOCASE)";

std::optional<database::DateTimeUtc> bound(const std::optional<std::string>& text) {
  return text ? database::parse_rfc3339(*text) : std::nullopt;
}

}  // namespace

DbResult<MomentRow> MomentRow::from_row(const Row& row) {
  MomentRow r;
  database::models::RowFields f(row);
  f.read(r.meeting_id, &Row::text, "meeting_id")
      .read(r.title, &Row::text, "title")
      .read(r.created_at, &Row::time, "created_at")
      .read(r.started_at, &Row::optional_text, "started_at")
      .read(r.tag, &Row::optional_text, "tag")
      .read(r.line_id, &Row::text, "line_id")
      .read(r.t, &Row::optional_real, "t")
      .read(r.text, &Row::text, "text")
      .read(r.speaker, &Row::optional_text, "speaker");
  return f.finish(std::move(r));
}

database::DateTimeUtc MomentRow::instant() const {
  const auto started = started_at ? database::parse_rfc3339(*started_at) : std::nullopt;
  return started.value_or(created_at);
}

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

std::string Moment::to_json() const { return database::models::json::to_json(*this); }

std::expected<std::vector<Moment>, std::string> search_moments(database::Pool& pool, std::string_view query,
                                                               const std::optional<std::string>& speaker,
                                                               const std::optional<std::string>& tag,
                                                               const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to) {
  const std::string_view trimmed = text::trim_unicode_space(query);
  if (trimmed.empty()) return std::vector<Moment>{};
  const std::string pattern = "%" + database::repositories::transcripts::TranscriptsRepository::escape_like(trimmed) + "%";

  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Search failed: " + conn.error().display());
  auto rows = (*conn)->fetch_all<MomentRow>(kSearchSql, {pattern, speaker, tag}, MomentRow::from_row);
  if (!rows) return std::unexpected("Search failed: " + rows.error().display());

  struct Found {
    database::DateTimeUtc instant;
    MomentRow* row;
  };
  const auto lower = bound(from);
  const auto upper = bound(to);
  std::vector<Found> found;
  found.reserve(rows->size());
  for (auto& row : *rows) {
    const auto instant = row.instant();
    if ((lower && instant < *lower) || (upper && instant >= *upper)) continue;
    found.push_back({instant, &row});
  }
  // Newest meeting first; within a meeting by time, a line without one first.
  const auto by_time = [](const std::optional<double>& t) { return std::pair(t.has_value(), t.value_or(0.0)); };
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    if (a.instant != b.instant) return a.instant > b.instant;
    return by_time(a.row->t) < by_time(b.row->t);
  });
  if (found.size() > kMaxMoments) found.resize(kMaxMoments);

  std::vector<Moment> moments;
  moments.reserve(found.size());
  for (const auto& [instant, row] : found) {
    moments.push_back(Moment{std::move(row->meeting_id), std::move(row->title), instant, std::move(row->line_id), row->t,
                             std::move(row->text), std::move(row->speaker), std::move(row->tag)});
  }
  return moments;
}

}  // namespace brisel_core::home
