/*
 * Keeps the user's corrections in a table of their own and lays them over the recognised lines in
 * memory. A save reads the recognised line and its current correction, merges both with the
 * request, then deletes or upserts the row, so a row it writes holds a text, a speaker or both.
 * apply_edits touches no database: it joins already loaded lines and corrections by line id.
 */
#include "database/repositories/transcript_edit.h"

#include <string_view>
#include <unordered_map>

#include "text/unicode.h"

namespace brisel_core::database::repositories::transcript_edit {

DbResult<std::vector<models::TranscriptEdit>> TranscriptEditsRepository::list_for_meeting(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::TranscriptEdit>("SELECT * FROM transcript_edits WHERE meeting_id = ? ORDER BY created_at ASC",
                                                    {meeting_id}, models::TranscriptEdit::from_row);
}

DbResult<std::optional<models::TranscriptEdit>> TranscriptEditsRepository::set(Pool& pool, std::string_view meeting_id,
                                                                                std::string_view line_id,
                                                                                const std::optional<std::string>& text,
                                                                                const std::optional<std::string>& speaker_id) {
  constexpr std::string_view kCurrent = "SELECT * FROM transcript_edits WHERE meeting_id = ? AND line_id = ?";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Read first, because the line's own text and speaker decide what counts as a change. Both ids
  // must fit one row, otherwise the save ends here with nothing written.
  auto line = (*conn)->fetch_one<models::Transcript>("SELECT * FROM transcripts WHERE id = ? AND meeting_id = ?", {line_id, meeting_id},
                                                     models::Transcript::from_row);
  if (!line) return std::unexpected(line.error());
  auto current = (*conn)->fetch_optional<models::TranscriptEdit>(kCurrent, {meeting_id, line_id}, models::TranscriptEdit::from_row);
  if (!current) return std::unexpected(current.error());

  std::optional<std::string> new_text;
  if (text) {
    const std::string_view trimmed = text::trim_unicode_space(*text);
    // With the recognised text "helo", a given " hello " is kept as "hello", while "helo " or a
    // blank text leaves new_text empty and so drops an earlier text correction.
    if (!trimmed.empty() && trimmed != text::trim_unicode_space(line->transcript)) new_text = std::string(trimmed);
  } else if (*current) {
    new_text = (*current)->text;
  }
  std::optional<std::string> new_speaker;
  if (speaker_id) {
    // A line without a speaker has nothing to compare with, so whatever id is given becomes a
    // correction.
    if (!(line->speaker_id && *line->speaker_id == *speaker_id)) new_speaker = *speaker_id;
  } else if (*current) {
    new_speaker = (*current)->speaker_id;
  }

  // The row has to go rather than stay with two NULLs, since apply_edits marks a line as edited
  // for the mere presence of a row.
  if (!new_text && !new_speaker) {
    auto removed = (*conn)->execute("DELETE FROM transcript_edits WHERE meeting_id = ? AND line_id = ?", {meeting_id, line_id});
    if (!removed) return std::unexpected(removed.error());
    return std::optional<models::TranscriptEdit>{};
  }
  // A conflict overwrites both parts, which is why the part to keep was merged in above.
  // created_at moves too, so a line corrected again goes to the end of list_for_meeting.
  auto written = (*conn)->execute(
      "INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(meeting_id, line_id) DO UPDATE SET text = excluded.text, speaker_id = excluded.speaker_id, "
      "created_at = excluded.created_at",
      {meeting_id, line_id, new_text, new_speaker, now_utc()});
  if (!written) return std::unexpected(written.error());
  return (*conn)->fetch_optional<models::TranscriptEdit>(kCurrent, {meeting_id, line_id}, models::TranscriptEdit::from_row);
}

std::vector<ResolvedLine> apply_edits(const std::vector<models::Transcript>& lines,
                                      const std::vector<models::TranscriptEdit>& edits) {
  // Keys and pointers refer into `edits`, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, const models::TranscriptEdit*> by_line;
  by_line.reserve(edits.size());
  for (const auto& edit : edits) by_line[edit.line_id] = &edit;

  std::vector<ResolvedLine> resolved;
  resolved.reserve(lines.size());
  for (const auto& line : lines) {
    ResolvedLine r{line.audio_start_time, line.id, line.transcript, line.speaker_id, false};
    if (auto found = by_line.find(line.id); found != by_line.end()) {
      const auto& edit = *found->second;
      if (edit.text) r.text = *edit.text;
      if (edit.speaker_id) r.speaker_id = edit.speaker_id;
      r.edited = true;
    }
    resolved.push_back(std::move(r));
  }
  return resolved;
}

}  // namespace brisel_core::database::repositories::transcript_edit
