/*
 * Lists voices with their share of speaking time, names voices, and saves corrections of
 * transcript lines. The voice list comes from one grouped query, whose sums are turned into shares
 * in a second pass. A line edit flows from the save through optional vocabulary learning to
 * rewriting the meeting's Markdown, and only a failed save stops it. Functions that borrow a
 * connection for a query of their own do so in a narrow scope before handing the pool on.
 */
#include "sessions/actions.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "database/repositories/speaker.h"
#include "database/repositories/transcript_edit.h"
#include "meeting_markdown/meeting_markdown.h"
#include "settings/people.h"
#include "text/unicode.h"

namespace brisel_core::sessions::actions {
namespace {

using database::DbResult;
using database::Row;

// A line's speaking time: end − start, else its duration, else nothing. Ties in speaking time
// are listed by id, so the order never depends on the plan.
constexpr std::string_view kVoicesSql =
    "SELECT s.id AS id, s.display_name AS display_name, COUNT(*) AS lines, "
    "TOTAL(COALESCE(t.audio_end_time - t.audio_start_time, t.duration, 0.0)) AS seconds, "
    "COUNT(DISTINCT t.meeting_id) AS sessions "
    "FROM speakers s JOIN transcripts t ON t.speaker_id = s.id "
    "WHERE s.id <> 'speaker-me'";
// Kept apart from the query so that a meeting filter can go between them. The first part must
// therefore end inside its WHERE clause, where " AND ..." can follow.
constexpr std::string_view kVoicesGroup = " GROUP BY s.id ORDER BY seconds DESC, s.id";

// One grouped row as the query returns it. `seconds` is the raw sum, which can be negative when
// stored end times lie before their starts, so it goes through `spoken` before use.
struct VoiceRow {
  std::string id;
  std::string display_name;
  std::int64_t lines = 0;
  double seconds = 0;
  std::int64_t sessions = 0;
};

// Columns are found by the aliases in the query above, so an alias and its name here must change
// together.
DbResult<VoiceRow> voice_row(const Row& row) {
  VoiceRow r;
  database::models::RowFields f(row);
  f.read(r.id, &Row::text, "id")
      .read(r.display_name, &Row::text, "display_name")
      .read(r.lines, &Row::integer, "lines")
      .read(r.seconds, &Row::real, "seconds")
      .read(r.sessions, &Row::integer, "sessions");
  return f.finish(std::move(r));
}

// Time spoken counts from zero: a line whose end lies before its start adds nothing to anyone.
double spoken(double seconds) { return seconds > 0 ? seconds : 0.0; }

}  // namespace

void Voice::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out)
      .text("id", id)
      .text("name", name)
      .boolean("named", named)
      .integer("lines", lines)
      .real("share", share)
      .integer("sessions", sessions)
      .close();
}

std::string Voice::to_json() const { return database::models::json::to_json(*this); }

void SpeakerRenameResult::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out).text("speaker_id", speaker_id).text("display_name", display_name).boolean("merged", merged).close();
}

std::string SpeakerRenameResult::to_json() const { return database::models::json::to_json(*this); }

// Both variants share the row reader and the share calculation. With a meeting id, the line
// counts, the seconds and so the shares cover that meeting alone, and `sessions` is 1 for each
// listed voice.
DbResult<std::vector<Voice>> voices(database::Pool& pool, std::optional<std::string_view> meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // One meeting's lines are found through the index on transcripts(meeting_id).
  static const std::string all_sql = std::string(kVoicesSql) + std::string(kVoicesGroup);
  // The placeholder exists only in this variant, which is why the other call passes no arguments.
  static const std::string one_sql = std::string(kVoicesSql) + " AND t.meeting_id = ?" + std::string(kVoicesGroup);
  auto rows = meeting_id ? (*conn)->fetch_all<VoiceRow>(one_sql, {*meeting_id}, voice_row)
                         : (*conn)->fetch_all<VoiceRow>(all_sql, {}, voice_row);
  if (!rows) return std::unexpected(rows.error());

  double total = 0;
  // The whole sum has to be known before the first share can be worked out, hence two passes over
  // the rows.
  for (const auto& row : *rows) total += spoken(row.seconds);
  std::vector<Voice> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    Voice v;
    // Must come before the name is moved out of the row two lines down.
    v.named = !settings::people::is_placeholder_name(row.display_name);
    v.id = std::move(row.id);
    v.name = std::move(row.display_name);
    v.lines = row.lines;
    // Voices with 90 and 30 seconds get 0.75 and 0.25. When no voice has any time, the test avoids
    // dividing by zero and every share is 0.
    v.share = total > 0 ? spoken(row.seconds) / total : 0.0;
    v.sessions = row.sessions;
    out.push_back(std::move(v));
  }
  return out;
}

DbResult<std::vector<Voice>> all_voices(database::Pool& pool) { return voices(pool, std::nullopt); }

DbResult<std::vector<Voice>> session_voices(database::Pool& pool, std::string_view meeting_id) { return voices(pool, meeting_id); }

void learn_from_line_edit(database::Pool& pool, std::string_view meeting_id, std::string_view line_id, std::string_view new_text,
                          bool explicit_request, const CorrectionLearning& learning) {
  std::optional<std::string> recognised;
  {
    // The connection goes back before contributing, which borrows its own.
    auto conn = pool.acquire();
    if (!conn) return;
    // Reads the transcripts table and not the stored edits, so a second edit of a line is again
    // compared with what was recognised. Asking for both ids keeps a line of another meeting out.
    auto read = (*conn)->fetch_optional<std::string>("SELECT transcript FROM transcripts WHERE id = ? AND meeting_id = ?",
                                                     {line_id, meeting_id}, [](const Row& r) { return r.text("transcript"); });
    // A failed read and a line that was not found end alike, in silence: learning is an extra and
    // must not disturb the edit.
    if (!read || !*read) return;
    recognised = std::move(**read);
  }
  // An explicit request learns every small replacement; automatic learning only what looks like a
  // name or a term.
  for (const auto& c : learning.corrections(*recognised, new_text, !explicit_request)) {
    learning.contribute(pool, c.old_text, c.new_text, "correction");
  }
}

std::expected<std::string, std::string> name_voice(database::Pool& pool, std::string_view speaker_id, std::string_view name) {
  using database::repositories::speaker::SpeakersRepository;
  // Refused before the database is touched. This is the same fixed id that the voice list leaves
  // out.
  if (speaker_id == "speaker-me") return std::unexpected(std::string("The \"Me\" voice keeps its name"));
  std::string stored(text::trim_unicode_space(name));
  if (stored.empty()) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().display());
    // With three speakers besides the user's own, a blank name becomes "Speaker 3". The number is
    // a count, not the next free one, so blanking two voices in turn gives both the same label;
    // the prefix check further down keeps them from being merged for it.
    auto others = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n FROM speakers WHERE id != 'speaker-me'", {},
                                                   [](const Row& r) { return r.integer("n"); });
    if (!others) return std::unexpected(others.error().display());
    stored = "Speaker " + std::to_string(*others);
  }
  if (auto renamed = SpeakersRepository::rename_speaker(pool, speaker_id, stored); !renamed) {
    return std::unexpected("Failed to name the speaker: " + renamed.error().display());
  }
  // Default-style names are what new voices are given; two of them agreeing means nothing.
  if (stored.starts_with("Speaker ")) return stored;
  // The rename has already succeeded here, so an error from the merge does not mean that the voice
  // still has its old name.
  if (auto merged = SpeakersRepository::merge_same_named_in_shared_meetings(pool, speaker_id, stored); !merged) {
    return std::unexpected("Failed to merge the speakers: " + merged.error().display());
  }
  return stored;
}

database::DbResult<std::optional<database::models::TranscriptEdit>> edit_transcript_line(
    database::Pool& pool, std::string_view meeting_id, std::string_view line_id, const std::optional<std::string>& text,
    const std::optional<std::string>& speaker_id, Learning learning, const CorrectionLearning& learner) {
  using database::repositories::transcript_edit::TranscriptEditsRepository;
  // The save comes first because the later steps build on it: learning uses the text it returns,
  // and the Markdown is rewritten after it.
  auto saved = TranscriptEditsRepository::set(pool, meeting_id, line_id, text, speaker_id);
  if (!saved) return saved;
  // Three things must hold: a correction exists after the save (none does when it was removed), it
  // has a text (one that changes only the speaker has none), and learning is on.
  if (*saved && (*saved)->text && learning != Learning::Off) {
    learn_from_line_edit(pool, meeting_id, line_id, *(*saved)->text, learning == Learning::Explicit, learner);
  }
  // Nothing is taken from this call, so the caller gets the result of the save whatever happens
  // here.
  meeting_markdown::regenerate_meeting_markdown(pool, meeting_id);
  return saved;
}

}  // namespace brisel_core::sessions::actions
