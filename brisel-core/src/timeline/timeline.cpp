#include "timeline/timeline.h"

#include <algorithm>
#include <chrono>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::timeline {
namespace {

using database::DbResult;
using database::Row;

// The largest line end and the delivered-outcome check are correlated subqueries, one lookup per
// meeting each: transcripts by (meeting_id, audio_end_time) answers the first from the index
// alone, webhook_deliveries by meeting_id the second.
constexpr std::string_view kSelect =
    "SELECT m.id AS id, m.title AS title, m.created_at AS created_at, m.started_at AS started_at, m.ended_at AS ended_at, "
    "m.tag AS tag, m.opened_at AS opened_at, m.source AS source, m.diarization_status AS diarization_status, "
    "sp.status AS summary_status, (sp.result IS NOT NULL AND sp.result <> '') AS has_result, "
    "(SELECT MAX(t.audio_end_time) FROM transcripts t WHERE t.meeting_id = m.id) AS last_line_end, "
    "EXISTS (SELECT 1 FROM webhook_deliveries d WHERE d.meeting_id = m.id AND d.status = 'success' "
    "AND d.event_type IN ('outcome.created', 'outcome.updated')) AS sent "
    "FROM meetings m LEFT JOIN summary_processes sp ON sp.meeting_id = m.id";

// One meeting is looked up by its key rather than by a "? IS NULL OR m.id = ?" test, which would
// read every meeting to find it.
const std::string& one_meeting_sql() {
  static const std::string sql = std::string(kSelect) + " WHERE m.id = ?";
  return sql;
}

}  // namespace

DbResult<TimelineRow> TimelineRow::from_row(const Row& row) {
  TimelineRow r;
  database::models::RowFields f(row);
  f.read(r.id, &Row::text, "id")
      .read(r.title, &Row::text, "title")
      .read(r.created_at, &Row::time, "created_at")
      .read(r.started_at, &Row::optional_text, "started_at")
      .read(r.ended_at, &Row::optional_text, "ended_at")
      .read(r.tag, &Row::optional_text, "tag")
      .read(r.opened_at, &Row::optional_text, "opened_at")
      .read(r.source, &Row::text, "source")
      .read(r.diarization_status, &Row::text, "diarization_status")
      .read(r.summary_status, &Row::optional_text, "summary_status")
      .read(r.has_result, &Row::boolean, "has_result")
      .read(r.last_line_end, &Row::optional_real, "last_line_end")
      .read(r.sent, &Row::boolean, "sent");
  return f.finish(std::move(r));
}

void TimelineSession::write_json(std::string& out) const {
  std::string languages_json = "[";
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (i) languages_json.push_back(',');
    database::models::json::write_string(languages_json, languages[i]);
  }
  languages_json.push_back(']');
  const std::optional<std::string> ended = ended_at ? std::optional(database::to_db_text(*ended_at)) : std::nullopt;
  database::models::json::ObjectWriter(out)
      .text("id", id)
      .text("title", title)
      .text("startedAt", database::to_db_text(started_at))
      .text("endedAt", ended)
      .real("duration", duration)
      .raw("languages", languages_json)
      .text("tag", tag)
      .text("status", status)
      .close();
}

std::string TimelineSession::to_json() const { return database::models::json::to_json(*this); }

std::optional<std::string_view> status_word(const TimelineRow& row) {
  const auto summary_is = [&](std::string_view status) { return row.summary_status == status; };
  if (summary_is("PENDING") || row.diarization_status == "running") return "writing";
  // A failed or cancelled attempt that left an earlier result falls through to the later words.
  if ((summary_is("cancelled") || summary_is("failed")) && !row.has_result) return "partial";
  if (row.sent) return "sent";
  if (row.source == "import") return "imported";
  if (row.source == "watch") return "watch";
  if (summary_is("completed") && !row.opened_at) return "new";
  return std::nullopt;
}

TimelineSession to_session(TimelineRow row) {
  TimelineSession s;
  const auto started = row.started_at ? database::parse_rfc3339(*row.started_at) : std::nullopt;
  s.started_at = started.value_or(row.created_at);
  s.duration = row.last_line_end;
  if (const auto ended = row.ended_at ? database::parse_rfc3339(*row.ended_at) : std::nullopt) {
    s.ended_at = *ended;
    // Whole milliseconds, cut toward zero; an end at or before the start says nothing of the length.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(*ended - s.started_at);
    if (span.count() > 0) s.duration = static_cast<double>(span.count()) / 1000.0;
  }
  if (const auto word = status_word(row)) s.status = std::string(*word);
  s.id = std::move(row.id);
  s.title = std::move(row.title);
  s.tag = std::move(row.tag);
  return s;
}

DbResult<std::vector<TimelineSession>> load_timeline_for(database::Pool& pool, std::optional<std::string_view> meeting_id) {
  DbResult<std::vector<TimelineRow>> rows = [&]() -> DbResult<std::vector<TimelineRow>> {
    auto conn = pool.acquire();  // given back before the rows are worked on
    if (!conn) return std::unexpected(conn.error());
    return meeting_id ? (*conn)->fetch_all<TimelineRow>(one_meeting_sql(), {*meeting_id}, TimelineRow::from_row)
                      : (*conn)->fetch_all<TimelineRow>(kSelect, {}, TimelineRow::from_row);
  }();
  if (!rows) return std::unexpected(rows.error());
  std::vector<TimelineSession> entries;
  entries.reserve(rows->size());
  for (auto& row : *rows) entries.push_back(to_session(std::move(row)));
  // Newest start first, equal starts in the statement's order; the order is found on (start,
  // position) pairs so that the entries themselves move only once.
  std::vector<std::pair<database::DateTimeUtc, std::size_t>> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].started_at, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<TimelineSession> sessions;
  sessions.reserve(entries.size());
  for (const auto& [start, i] : order) sessions.push_back(std::move(entries[i]));
  return sessions;
}

DbResult<std::vector<TimelineSession>> load_timeline(database::Pool& pool) { return load_timeline_for(pool, std::nullopt); }

}  // namespace brisel_core::timeline
