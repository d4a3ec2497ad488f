// One user correction of `transcript_edits`: laid over a recognised line, never written into it.
#pragma once

#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct TranscriptEdit {
  std::string meeting_id;
  std::string line_id;                    // the corrected line's transcripts.id
  std::optional<std::string> text;        // absent: the text is unchanged
  std::optional<std::string> speaker_id;  // absent: the speaker is unchanged
  DateTimeUtc created_at{};

  // Reads the fields by column name.
  static DbResult<TranscriptEdit> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
