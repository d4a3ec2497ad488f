#include "settings/privacy/erasure_scrub.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "crypto/random.h"

namespace brisel_core::settings::privacy::erasure {
namespace {

using database::Connection;
using database::DbResult;

// One table of a meeting's texts; every condition takes the meeting's id as its one parameter.
struct Source {
  std::string_view table;
  std::span<const ColumnSpec> columns;
  std::string_view condition;
  std::string_view skip_column;  // empty: no row is left out
  bool lines = false;            // the meeting's lines, which the search counts with count_lines
};

// A `true` marks a column holding JSON, which goes through matching::scrub_json_text instead of
// the plain-text functions. The meeting's tag is not listed here, because untag_meeting clears it
// whole instead of replacing part of it.
constexpr ColumnSpec kMeetingColumns[] = {{"title"}, {"calendar_attendees", true}};
constexpr ColumnSpec kTranscriptColumns[] = {{"transcript"}, {"summary"}, {"action_items"}, {"key_points"}};
constexpr ColumnSpec kEditColumns[] = {{"text"}};
constexpr ColumnSpec kQuoteColumns[] = {{"text"}, {"speaker_name"}};
constexpr ColumnSpec kChunkColumns[] = {{"transcript_text"}, {"meeting_name"}};
constexpr ColumnSpec kProcessColumns[] = {{"result", true}, {"result_backup", true}, {"error"}, {"metadata", true}};
constexpr ColumnSpec kNoteColumns[] = {{"notes_markdown"}, {"notes_json", true}};
constexpr ColumnSpec kTypedNoteColumns[] = {{"text"}};
constexpr ColumnSpec kConsentColumns[] = {{"participants", true}};

// In the order they are visited; the webhook deliveries come last, through scrub_deliveries.
constexpr Source kSources[] = {
    {"meetings", kMeetingColumns, "id = ?", {}},
    {"transcripts", kTranscriptColumns, "meeting_id = ?", "id", true},
    {"transcript_edits", kEditColumns, "meeting_id = ?", "line_id"},
    {"quotes", kQuoteColumns, "meeting_id = ?", "line_id"},
    {"transcript_chunks", kChunkColumns, "meeting_id = ?", {}},
    {"summary_processes", kProcessColumns, "meeting_id = ?", {}},
    {"meeting_notes", kNoteColumns, "meeting_id = ?", {}},
    {"meeting_typed_notes", kTypedNoteColumns, "meeting_id = ?", {}},
    {"meeting_consent", kConsentColumns, "meeting_id = ?", {}},
};

// The deliveries of a meeting: by their own column, or by the compact member in the payload.
// instr() compares the bound id as plain text, so "%" or "_" in an id match only themselves.
constexpr std::string_view kSelectDeliveries =
    "SELECT id, payload, response_body_snippet, last_error FROM webhook_deliveries "
    "WHERE meeting_id = ?1 OR instr(payload, '\"meeting_id\":\"' || ?1 || '\"') > 0";

// Every delivery, for the pass that finds each one's meetings itself. A `meeting_id` that is not text
// equals no bound id; the payload as text is what instr() above searches, whatever it is stored as.
constexpr std::string_view kSelectEveryDelivery =
    "SELECT id, CASE WHEN typeof(meeting_id) = 'text' THEN meeting_id END AS owner, payload, CAST(payload AS TEXT) AS searched, "
    "response_body_snippet, last_error FROM webhook_deliveries";
constexpr std::string_view kPayloadMember = "\"meeting_id\":\"";

// Takes seven values in order: payload, hash, snippet flag, snippet, error flag, error, id. The
// flags are needed because an empty optional alone could not tell "leave this column as it is"
// from "store NULL".
constexpr std::string_view kUpdateDelivery =
    "UPDATE webhook_deliveries SET payload = ?, payload_hash = ?, "
    "response_body_snippet = CASE WHEN ? THEN ? ELSE response_body_snippet END, "
    "last_error = CASE WHEN ? THEN ? ELSE last_error END WHERE id = ?";

// The scrubbed text when the mode writes, else only the count (no copy of the text is made).
matching::Scrubbed scrub_text(std::string_view text, bool json, const Needle& needle, ScrubMode mode) {
  // JSON takes the same path in both modes, so Counting builds the new text here too and the
  // caller drops it.
  if (json) return matching::scrub_json_text(text, needle);
  // The text stays empty, so a result from Counting must never be stored. Both modes give the same
  // totals only as long as find_all finds exactly what scrub replaces.
  if (mode == ScrubMode::Counting) return {{}, matching::find_all(text, needle).size()};
  return matching::scrub(text, needle);
}

// One delivery as scrub_deliveries changes it: the scrubbed texts and the mentions they held.
struct ScrubbedDelivery {
  std::string id;
  std::string payload;
  std::optional<std::string> snippet;     // set only when the snippet had a replacement
  std::optional<std::string> last_error;  // likewise
  std::uint64_t count = 0;
};

DbResult<ScrubbedDelivery> scrub_delivery(const database::Row& row, const Needle& needle) {
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto payload = row.text("payload");
  if (!payload) return std::unexpected(payload.error());
  auto snippet = row.optional_text("response_body_snippet");
  if (!snippet) return std::unexpected(snippet.error());
  auto last_error = row.optional_text("last_error");
  if (!last_error) return std::unexpected(last_error.error());

  auto new_payload = matching::scrub_json_text(*payload, needle);
  ScrubbedDelivery out{std::move(*id), std::move(new_payload.text), std::nullopt, std::nullopt, new_payload.count};
  for (auto [stored, changed] : {std::pair{&*snippet, &out.snippet}, std::pair{&*last_error, &out.last_error}}) {
    if (!*stored) continue;
    auto scrubbed = matching::scrub(**stored, needle);
    if (scrubbed.count == 0) continue;
    out.count += scrubbed.count;
    *changed = std::move(scrubbed.text);
  }
  return out;
}

// The meetings kSelectDeliveries finds the delivery under: its own column's, and every id whose
// compact member the payload holds (an id may hold a quote, so every quote after a member's
// opening may end one).
void meetings_of_delivery(std::optional<std::string_view> owner, std::optional<std::string_view> searched,
                          const std::unordered_set<std::string_view>& ids, std::size_t longest, std::vector<std::string_view>& out) {
  out.clear();
  if (owner && ids.contains(*owner)) out.push_back(*owner);
  if (!searched) return;
  const std::string_view text = *searched;
  for (auto at = text.find(kPayloadMember); at != std::string_view::npos; at = text.find(kPayloadMember, at + 1)) {
    const std::size_t from = at + kPayloadMember.size();
    for (auto end = text.find('"', from); end != std::string_view::npos && end - from <= longest; end = text.find('"', end + 1)) {
      const auto candidate = text.substr(from, end - from);
      if (ids.contains(candidate) && std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
  }
}

}  // namespace

// Builds one SELECT, scrubs each row's columns in memory, then writes back those that changed.
// Table, column and condition are pasted into the SQL, since names cannot be bound; they must be
// fixed strings, with values passed through `parameters`. Returns the number of matches, not of
// rows: a title with two and a summary with one give 3.
DbResult<std::uint64_t> scrub_table(Connection& c, std::string_view table, std::span<const ColumnSpec> columns, std::string_view condition,
                                    std::span<const std::string> parameters, std::optional<SkipFilter> skip, const Needle& needle,
                                    ScrubMode mode) {
  // The rowid addresses a row whatever key its table has, so a table given here must have one. For
  // transcript_edits the finished text is "SELECT rowid, text, line_id FROM transcript_edits WHERE
  // meeting_id = ?".
  std::string sql = "SELECT rowid";
  for (const auto& column : columns) {
    sql += ", ";
    sql += column.name;
  }
  if (skip) {
    sql += ", ";
    sql += skip->column;
  }
  sql += " FROM ";
  sql += table;
  sql += " WHERE ";
  sql += condition;

  struct Update {
    std::int64_t rowid;
    // Views the caller's column list, which outlives the call; the text is owned, as the row it
    // came from is gone after the next step.
    std::string_view column;
    std::string text;
  };
  // Filled inside the block below, whose end also ends the SELECT: changing a table while a
  // statement still steps through it could affect which rows that statement sees.
  std::vector<Update> updates;
  std::uint64_t total = 0;
  {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // SQLite numbers parameters from 1, so parameters[0] goes to place 1.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (auto bound = stmt->bind(static_cast<int>(i + 1), database::Value(parameters[i])); !bound) return std::unexpected(bound.error());
    }
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const database::Row row = stmt->row();
      if (skip) {
        auto value = row.optional_text(skip->column);
        if (!value) return std::unexpected(value.error());
        // A skipped row is neither changed nor counted. A row whose skip column is null is still
        // scrubbed, and a null `ids` skips nothing.
        if (*value && skip->ids && skip->ids->contains(**value)) continue;
      }
      auto rowid = row.integer("rowid");
      if (!rowid) return std::unexpected(rowid.error());
      for (const auto& column : columns) {
        auto value = row.optional_text(column.name);
        if (!value) return std::unexpected(value.error());
        if (!*value) continue;
        auto scrubbed = scrub_text(**value, column.json, needle, mode);
        // A column without a match gets no update, so its stored text stays exactly as it was.
        if (scrubbed.count == 0) continue;
        total += scrubbed.count;
        if (mode == ScrubMode::Changing) updates.push_back({*rowid, column.name, std::move(scrubbed.text)});
      }
    }
  }
  // Written once every row is read, one statement per changed column.
  for (auto& update : updates) {
    // A row with matches in both `result` and `error` is therefore updated twice, each time by the
    // same rowid.
    const std::string statement = "UPDATE " + std::string(table) + " SET " + std::string(update.column) + " = ? WHERE rowid = ?";
    if (auto done = c.execute(statement, {std::move(update.text), update.rowid}); !done) return std::unexpected(done.error());
  }
  return total;
}

namespace {

// The meeting's sources in their order; `with_lines_and_deliveries` false leaves out the two that
// count_lines and count_deliveries read for the search.
DbResult<std::uint64_t> visit_sources(Connection& c, std::string_view meeting_id, const IdSet& skip_lines, const Needle& needle, ScrubMode mode,
                                      bool with_lines_and_deliveries) {
  const std::string parameters[] = {std::string(meeting_id)};
  std::uint64_t total = 0;
  for (const auto& source : kSources) {
    if (source.lines && !with_lines_and_deliveries) continue;
    std::optional<SkipFilter> skip;
    if (!source.skip_column.empty()) skip = SkipFilter{source.skip_column, &skip_lines};
    auto count = scrub_table(c, source.table, source.columns, source.condition, parameters, skip, needle, mode);
    if (!count) return std::unexpected(count.error());
    total += *count;
  }
  auto tag = untag_meeting(c, meeting_id, needle, mode);
  if (!tag) return std::unexpected(tag.error());
  total += *tag;
  if (!with_lines_and_deliveries) return total;
  auto deliveries = scrub_deliveries(c, meeting_id, needle, mode);
  if (!deliveries) return std::unexpected(deliveries.error());
  return total + *deliveries;
}

}  // namespace

DbResult<std::uint64_t> scrub_sources(Connection& c, std::string_view meeting_id, const IdSet& skip_lines, const Needle& needle, ScrubMode mode) {
  return visit_sources(c, meeting_id, skip_lines, needle, mode, true);
}

// Clears the tag whole when it contains the needle, and counts 1 however often the needle occurs
// in it. The row in tags stays; that is for erase_tags.
DbResult<std::uint64_t> untag_meeting(Connection& c, std::string_view meeting_id, const Needle& needle, ScrubMode mode) {
  auto tag = c.fetch_optional<std::optional<std::string>>("SELECT tag FROM meetings WHERE id = ?", {meeting_id},
                                                          [](const database::Row& row) { return row.optional_text("tag"); });
  if (!tag) return std::unexpected(tag.error());
  // Three cases end here with 0: no such meeting, a meeting without a tag, and a tag without the
  // needle.
  if (!*tag || !**tag || !matching::contains(***tag, needle)) return 0;
  if (mode == ScrubMode::Changing) {
    if (auto done = c.execute("UPDATE meetings SET tag = NULL WHERE id = ?", {meeting_id}); !done) return std::unexpected(done.error());
  }
  return 1;
}

// Deletes the tags whose name contains the needle, after clearing the webhooks and meetings that
// refer to them. All names are read first, so the deletions do not disturb the list being walked.
DbResult<TagsErased> erase_tags(Connection& c, const Needle& needle, ScrubMode mode) {
  auto names = c.fetch_all<std::string>("SELECT name FROM tags", {}, [](const database::Row& row) { return row.text("name"); });
  if (!names) return std::unexpected(names.error());
  TagsErased erased;
  for (const auto& name : *names) {
    if (!matching::contains(name, needle)) continue;
    auto held = c.fetch_one<std::int64_t>("SELECT count(*) AS n FROM meetings WHERE tag = ? AND held_at IS NOT NULL", {name},
                                          [](const database::Row& row) { return row.integer("n"); });
    if (!held) return std::unexpected(held.error());
    // One held meeting keeps the tag for all: with one held and three other meetings on it, `kept`
    // grows by 1 and this function leaves the tag on all four.
    if (*held > 0) {
      ++erased.kept;
      continue;
    }
    // Counted before the updates below, which set auto_tag to NULL and would leave nothing to
    // count.
    auto rules = c.fetch_one<std::int64_t>("SELECT count(*) AS n FROM webhooks WHERE auto_tag = ?", {name},
                                           [](const database::Row& row) { return row.integer("n"); });
    if (!rules) return std::unexpected(rules.error());
    ++erased.deleted;
    erased.rules_ended += static_cast<std::uint64_t>(*rules);
    // Both counters are already raised, so Counting reports the same figures as Changing would.
    if (mode == ScrubMode::Counting) continue;
    // Said here rather than left to the references: they are cleared whether or not the connection
    // enforces them.
    for (std::string_view sql : {"UPDATE webhooks SET auto_tag = NULL WHERE auto_tag = ?", "UPDATE meetings SET tag = NULL WHERE tag = ? AND held_at IS NULL",
                                 "DELETE FROM tags WHERE name = ?"}) {
      if (auto done = c.execute(sql, {name}); !done) return std::unexpected(done.error());
    }
  }
  return erased;
}

DbResult<std::uint64_t> scrub_deliveries(Connection& c, std::string_view meeting_id, const Needle& needle, ScrubMode mode) {
  std::vector<ScrubbedDelivery> updates;
  std::uint64_t total = 0;
  {
    auto stmt = c.prepare(kSelectDeliveries);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, database::Value(meeting_id)); !bound) return std::unexpected(bound.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto update = scrub_delivery(stmt->row(), needle);
      if (!update) return std::unexpected(update.error());
      if (update->count == 0) continue;
      total += update->count;
      if (mode == ScrubMode::Changing) updates.push_back(std::move(*update));
    }
  }
  for (auto& update : updates) {
    // The hash always follows the payload as now stored, even when only the snippet changed.
    const std::string hash = crypto::sha256_hex(update.payload);
    const bool snippet_changed = update.snippet.has_value();
    const bool error_changed = update.last_error.has_value();
    auto done = c.execute(kUpdateDelivery, {std::move(update.payload), hash, snippet_changed, std::move(update.snippet), error_changed,
                                            std::move(update.last_error), update.id});
    if (!done) return std::unexpected(done.error());
  }
  return total;
}

DbResult<DeliveryMentions> count_deliveries(Connection& c, std::span<const MeetingRow> meetings, const Needle& needle) {
  std::unordered_set<std::string_view> ids;
  std::size_t longest = 0;
  for (const auto& meeting : meetings) {
    ids.insert(meeting.id);
    longest = std::max(longest, meeting.id.size());
  }
  DeliveryMentions mentions;
  auto stmt = c.prepare(kSelectEveryDelivery);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string_view> found;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const database::Row row = stmt->row();
    auto owner = row.optional_text_view("owner");
    if (!owner) return std::unexpected(owner.error());
    auto searched = row.optional_text_view("searched");
    if (!searched) return std::unexpected(searched.error());
    meetings_of_delivery(*owner, *searched, ids, longest, found);
    // Read as scrub_deliveries reads it only where a meeting finds it, so that a row no meeting
    // finds neither counts nor fails the search.
    if (found.empty()) continue;
    auto delivery = scrub_delivery(row, needle);
    if (!delivery) return std::unexpected(delivery.error());
    if (delivery->count == 0) continue;
    for (const auto id : found) mentions[std::string(id)] += delivery->count;
  }
  return mentions;
}

DbResult<LinesCount> count_lines(Connection& c, std::string_view meeting_id, const IdSet& speakers, const Needle& needle) {
  // The columns scrub_sources scrubs in the lines; the speakers, and the start load_lines decodes,
  // only where a line can be the person's.
  const bool with_speakers = !speakers.empty();
  std::string sql = "SELECT t.id";
  for (const auto& column : kTranscriptColumns) {
    sql += ", t.";
    sql += column.name;
  }
  if (with_speakers) {
    sql += ", t.audio_start_time, t.speaker_id, e.speaker_id AS corrected_speaker FROM transcripts t "
           "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id";
  } else {
    sql += " FROM transcripts t";
  }
  sql += " WHERE t.meeting_id = ?";

  LinesCount out;
  // Lines with the name in them, left out at the end when their id is among the person's lines,
  // as scrub_table's skip leaves them out (a line without an id is never left out).
  std::vector<std::pair<std::string, std::uint64_t>> named;
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, database::Value(meeting_id)); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const database::Row row = stmt->row();
    auto id = row.optional_text_view("id");
    if (!id) return std::unexpected(id.error());
    if (with_speakers) {
      if (auto start = row.optional_real("audio_start_time"); !start) return std::unexpected(start.error());
      auto own = row.optional_text_view("speaker_id");
      if (!own) return std::unexpected(own.error());
      auto corrected = row.optional_text_view("corrected_speaker");
      if (!corrected) return std::unexpected(corrected.error());
      const auto in_speakers = [&](std::optional<std::string_view> speaker) { return speaker && speakers.contains(std::string(*speaker)); };
      // A line moved away from the person still makes them speak in the meeting.
      out.speaks = out.speaks || in_speakers(*own) || in_speakers(*corrected);
      if (in_speakers(*corrected ? *corrected : *own)) {
        out.attributed.insert(std::string(id->value_or(std::string_view())));
        ++out.line_count;
      }
    }
    std::uint64_t count = 0;
    for (const auto& column : kTranscriptColumns) {
      auto value = row.optional_text_view(column.name);
      if (!value) return std::unexpected(value.error());
      if (*value) count += scrub_text(**value, column.json, needle, ScrubMode::Counting).count;
    }
    if (count == 0) continue;
    if (*id) {
      named.emplace_back(std::string(**id), count);
    } else {
      out.mentions += count;
    }
  }
  for (const auto& [id, count] : named) {
    if (!out.attributed.contains(id)) out.mentions += count;
  }
  return out;
}

DbResult<std::uint64_t> count_other_sources(Connection& c, std::string_view meeting_id, const IdSet& skip_lines, const Needle& needle) {
  return visit_sources(c, meeting_id, skip_lines, needle, ScrubMode::Counting, false);
}

}  // namespace brisel_core::settings::privacy::erasure
