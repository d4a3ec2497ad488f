/*
 * Searches the stored records for a person's name and reports where it occurs. search turns the
 * typed text into a Needle, resolves it to matching speakers, scans every meeting with both, then
 * counts the records outside meetings. It changes nothing, since it passes ScrubMode::Counting;
 * scrub_other_records also alters rows when given ScrubMode::Changing. The helpers work on the
 * caller's connection and return database errors as they are, and search puts its own prefix
 * before them.
 */
#include "settings/privacy/erasure.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/models/json_writer.h"
#include "settings/privacy/erasure_scrub.h"
#include "settings/privacy/privacy.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::erasure {
namespace {

using database::Connection;
using database::DbResult;
using database::Row;
namespace json = database::models::json;

constexpr std::string_view kTooShort = "Type at least two characters of the name";
constexpr std::string_view kSearchFailed = "The search failed: ";

// Leaves out the row 'speaker-me', so no typed name selects it, whatever its display name is.
constexpr std::string_view kSelectSpeakers = "SELECT id, display_name FROM speakers WHERE id != 'speaker-me'";
// Adds the speaker's own voiceprint to the embeddings: one voiceprint and three embeddings give 4.
// The caller only asks whether the sum is above 0.
constexpr std::string_view kCountVoices =
    "SELECT (SELECT count(*) FROM speakers WHERE id = ?1 AND voiceprint IS NOT NULL) "
    "+ (SELECT count(*) FROM speaker_embeddings WHERE speaker_id = ?1) AS n";
// This order also decides how search lists meetings whose start times are equal or unreadable.
constexpr std::string_view kSelectMeetings = "SELECT id, title, created_at, started_at, folder_path, held_at FROM meetings ORDER BY created_at DESC";
// The left join keeps lines without a correction; their corrected_speaker is NULL.
constexpr std::string_view kSelectLines =
    "SELECT t.id, t.transcript, t.audio_start_time, t.speaker_id, e.speaker_id AS corrected_speaker "
    "FROM transcripts t LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id "
    "WHERE t.meeting_id = ? ORDER BY t.audio_start_time";
constexpr std::string_view kSelectVocabulary = "SELECT id, term, misheard FROM dictionary";

constexpr ColumnSpec kDictationColumns[] = {{"text"}};

DbResult<MeetingRow> meeting_from_row(const Row& row) {
  MeetingRow m;
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto title = row.text("title");
  if (!title) return std::unexpected(title.error());
  auto created_at = row.text("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  auto started_at = row.optional_text("started_at");
  if (!started_at) return std::unexpected(started_at.error());
  auto folder_path = row.optional_text("folder_path");
  if (!folder_path) return std::unexpected(folder_path.error());
  auto held_at = row.optional_text("held_at");
  if (!held_at) return std::unexpected(held_at.error());
  // The values fill the members by position. Several share a type, so swapping two of them would
  // still compile.
  return MeetingRow{std::move(*id), std::move(*title), std::move(*created_at), std::move(*started_at), std::move(*folder_path), std::move(*held_at)};
}

DbResult<Line> line_from_row(const Row& row) {
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  auto text = row.text("transcript");
  if (!text) return std::unexpected(text.error());
  auto start = row.optional_real("audio_start_time");
  if (!start) return std::unexpected(start.error());
  auto speaker = row.optional_text("speaker_id");
  if (!speaker) return std::unexpected(speaker.error());
  auto corrected = row.optional_text("corrected_speaker");
  if (!corrected) return std::unexpected(corrected.error());
  return Line{std::move(*id), std::move(*text), *start, std::move(*speaker), std::move(*corrected)};
}

std::unexpected<std::string> search_failed(const database::DbError& error) { return std::unexpected(std::string(kSearchFailed) + error.display()); }

}  // namespace

std::optional<std::string> MeetingRow::folder_name() const {
  if (!folder_path) return std::nullopt;
  // The last component that names something; "." steps are no components, and ".." names none.
  std::string_view path = *folder_path;
  std::string_view last;
  std::size_t start = 0;
  // Runs while start is at most the size, so an empty path or a trailing slash gets one last,
  // empty component, which is ignored. "/rec/Anna/./" yields "Anna".
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  // A path ending in ".." gives no name, even if an earlier component has one.
  if (last.empty() || last == "..") return std::nullopt;
  return text::replace_invalid_utf8(last);
}

std::string MeetingRow::start_rfc3339() const {
  std::optional<database::DateTimeUtc> start;
  if (started_at) start = parse_ts(*started_at);
  if (!start) start = parse_ts(created_at);
  // With neither time readable the stored text is returned unchanged, so callers cannot rely on
  // the result being a time.
  if (!start) return created_at;
  return database::to_db_text(*start);
}

// Both the original and the corrected speaker count, so a line reassigned to someone else still
// refers to the person it was first given to.
bool Line::refers_to(const IdSet& speakers) const {
  return (speaker_id && speakers.contains(*speaker_id)) || (corrected_speaker && speakers.contains(*corrected_speaker));
}

void SearchMatch::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("meetingId", meeting_id).text("title", title).text("startedAt", started_at);
  w.unsigned64("lineCount", line_count).unsigned64("mentionCount", mention_count).boolean("held", held);
  w.close();
}

void SearchResult::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.text("query", query).raw("matches", json::to_json(matches));
  w.unsigned64("totalLines", total_lines).unsigned64("voicePrints", voice_prints).unsigned64("otherMentions", other_mentions);
  w.close();
}

// Goes through the text form, so that both ways of serializing a result have the same keys and
// values.
void to_json(nlohmann::json& j, const SearchResult& value) { j = nlohmann::json::parse(json::to_json(value)); }

// Compares names here rather than in SQL, so speakers are matched by the same rule as titles,
// folders and vocabulary are matched elsewhere in the search.
DbResult<std::vector<std::string>> matching_speakers(Connection& c, const Needle& needle) {
  struct Speaker {
    std::string id;
    std::string display_name;
  };
  auto speakers = c.fetch_all<Speaker>(kSelectSpeakers, {}, [](const Row& row) -> DbResult<Speaker> {
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    auto name = row.text("display_name");
    if (!name) return std::unexpected(name.error());
    return Speaker{std::move(*id), std::move(*name)};
  });
  if (!speakers) return std::unexpected(speakers.error());
  std::vector<std::string> ids;
  for (auto& speaker : *speakers) {
    if (matching::contains(speaker.display_name, needle)) ids.push_back(std::move(speaker.id));
  }
  return ids;
}

DbResult<bool> has_voice(Connection& c, std::string_view speaker_id) {
  auto n = c.fetch_one<std::int64_t>(kCountVoices, {speaker_id}, [](const Row& row) { return row.integer("n"); });
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

DbResult<std::vector<MeetingRow>> load_meetings(Connection& c) { return c.fetch_all<MeetingRow>(kSelectMeetings, {}, meeting_from_row); }

DbResult<std::vector<Line>> load_lines(Connection& c, std::string_view meeting_id) {
  return c.fetch_all<Line>(kSelectLines, {meeting_id}, line_from_row);
}

DbResult<MeetingScan> scan_meeting(Connection& c, const Needle& needle, const MeetingRow& meeting, const IdSet& speakers,
                                   const DeliveryMentions& deliveries) {
  MeetingScan scan;
  // Has to run before count_other_sources, which needs the attributed result of this count.
  auto lines = count_lines(c, meeting.id, speakers, needle);
  if (!lines) return std::unexpected(lines.error());
  scan.line_count = lines->line_count;
  auto others = count_other_sources(c, meeting.id, lines->attributed, needle);
  if (!others) return std::unexpected(others.error());
  // The deliveries were counted beforehand for all meetings; a meeting that is not in the map has
  // none.
  const auto delivered = deliveries.find(meeting.id);
  scan.mention_count = lines->mentions + *others + (delivered == deliveries.end() ? 0 : delivered->second);
  const auto folder = meeting.folder_name();
  const bool folder_named = folder && matching::contains(*folder, needle);
  // A matching folder name or a line spoken by the person is enough, even with no mentions. A
  // meeting found by its folder alone is therefore listed with a mention count of 0.
  scan.found = folder_named || scan.mention_count > 0 || lines->speaks;
  return scan;
}

// Counting and changing follow the same branches, so a count tells how many records a change would
// touch. No transaction is opened here; if a statement fails midway, undoing the earlier ones is
// up to the caller.
DbResult<std::uint64_t> scrub_other_records(Connection& c, const Needle& needle, ScrubMode mode) {
  // The condition "1 = 1" takes in every dictation, as these belong to no single meeting.
  auto dictations = scrub_table(c, "dictations", kDictationColumns, "1 = 1", {}, std::nullopt, needle, mode);
  if (!dictations) return std::unexpected(dictations.error());

  struct Entry {
    std::string id;
    std::string term;
    std::optional<std::string> misheard;
  };
  auto entries = c.fetch_all<Entry>(kSelectVocabulary, {}, [](const Row& row) -> DbResult<Entry> {
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    auto term = row.text("term");
    if (!term) return std::unexpected(term.error());
    auto misheard = row.optional_text("misheard");
    if (!misheard) return std::unexpected(misheard.error());
    return Entry{std::move(*id), std::move(*term), std::move(*misheard)};
  });
  if (!entries) return std::unexpected(entries.error());
  std::uint64_t vocabulary = 0;
  for (const auto& entry : *entries) {
    // An entry counts once, whichever of its texts names the person.
    if (matching::contains(entry.term, needle)) {
      // A term that names the person takes the whole entry with it. If only the misheard form
      // does, the entry stays and just that column is cleared.
      ++vocabulary;
      if (mode == ScrubMode::Changing) {
        if (auto done = c.execute("DELETE FROM dictionary WHERE id = ?", {entry.id}); !done) return std::unexpected(done.error());
      }
    } else if (entry.misheard && matching::contains(*entry.misheard, needle)) {
      ++vocabulary;
      if (mode == ScrubMode::Changing) {
        if (auto done = c.execute("UPDATE dictionary SET misheard = NULL WHERE id = ?", {entry.id}); !done) return std::unexpected(done.error());
      }
    }
  }
  return *dictations + vocabulary;
}

std::expected<SearchResult, std::string> search(database::Pool& pool, std::string_view typed) {
  const auto needle = Needle::create(typed);
  if (!needle) return std::unexpected(std::string(kTooShort));
  auto connection = pool.acquire();
  if (!connection) return search_failed(connection.error());
  Connection& c = **connection;

  auto speaker_ids = matching_speakers(c, *needle);
  if (!speaker_ids) return search_failed(speaker_ids.error());
  // The set serves the lookups for each line; the vector stays in use for the voice check below.
  const IdSet speakers(speaker_ids->begin(), speaker_ids->end());

  SearchResult result;
  result.query = std::string(text::trim_unicode_space(typed));
  for (const auto& id : *speaker_ids) {
    auto voiced = has_voice(c, id);
    if (!voiced) return search_failed(voiced.error());
    // Counts speakers, not recordings of a voice: one speaker with five embeddings adds 1.
    if (*voiced) ++result.voice_prints;
  }

  auto meetings = load_meetings(c);
  if (!meetings) return search_failed(meetings.error());
  // Done once for all meetings, before the loop that shares the result.
  auto deliveries = count_deliveries(c, *meetings, *needle);
  if (!deliveries) return search_failed(deliveries.error());
  struct Found {
    SearchMatch match;
    std::optional<database::DateTimeUtc> key;
  };
  std::vector<Found> found;
  for (const auto& meeting : *meetings) {
    auto scan = scan_meeting(c, *needle, meeting, speakers, *deliveries);
    if (!scan) return search_failed(scan.error());
    if (!scan->found) continue;
    SearchMatch match{meeting.id, meeting.title, meeting.start_rfc3339(), scan->line_count, scan->mention_count, meeting.held()};
    // Parsed from the text that is shown, so order and display agree. It is empty only when
    // neither of the meeting's times could be read.
    auto key = parse_ts(match.started_at);
    found.push_back({std::move(match), key});
  }
  // Latest start first; equal starts, and all that have none (after the others), keep the
  // meetings' order, newest created first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Two entries without a time compare as equal, which the sort needs for a consistent order.
    if (!a.key || !b.key) return a.key.has_value() && !b.key.has_value();
    return *a.key > *b.key;
  });
  for (auto& f : found) {
    // Read before the next line moves the match away.
    result.total_lines += f.match.line_count;
    result.matches.push_back(std::move(f.match));
  }

  auto other = scrub_other_records(c, *needle, ScrubMode::Counting);
  if (!other) return search_failed(other.error());
  // A tag naming the person counts once, as a vocabulary term does.
  auto tags = erase_tags(c, *needle, ScrubMode::Counting);
  if (!tags) return search_failed(tags.error());
  // Tags that would be deleted and tags that would be kept both name the person, so both are
  // counted.
  result.other_mentions = *other + tags->deleted + tags->kept;
  return result;
}

}  // namespace brisel_core::settings::privacy::erasure
