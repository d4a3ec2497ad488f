#include "database/repositories/transcript_edit.h"

#include <string_view>
#include <unordered_map>

namespace brisel_core::database::repositories::transcript_edit {

DbResult<std::vector<models::TranscriptEdit>> TranscriptEditsRepository::list_for_meeting(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::TranscriptEdit>("SELECT * FROM transcript_edits WHERE meeting_id = ? ORDER BY created_at ASC",
                                                    {meeting_id}, models::TranscriptEdit::from_row);
}

std::vector<ResolvedLine> apply_edits(const std::vector<models::Transcript>& lines,
                                      const std::vector<models::TranscriptEdit>& edits) {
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
