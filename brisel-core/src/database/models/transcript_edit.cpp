/*
 * Reads one correction from its row and writes it back out as JSON, leaving the corrected line
 * itself alone.
 */
#include "database/models/transcript_edit.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<TranscriptEdit> TranscriptEdit::from_row(const Row& row) {
  TranscriptEdit e;
  return RowFields(row)
      .read(e.meeting_id, &Row::text, "meeting_id")
      .read(e.line_id, &Row::text, "line_id")
      .read(e.text, &Row::optional_text, "text")
      .read(e.speaker_id, &Row::optional_text, "speaker_id")
      .read(e.created_at, &Row::time, "created_at")
      .finish(std::move(e));
}

// An absent text or speaker is written as null, which means unchanged; an empty text is written as
// "" and stays distinct from it, so a reader must not treat the two alike.
void TranscriptEdit::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("meeting_id", meeting_id)
      .text("line_id", line_id)
      .text("text", text)
      .text("speaker_id", speaker_id)
      .time("created_at", created_at)
      .close();
}

std::string TranscriptEdit::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
