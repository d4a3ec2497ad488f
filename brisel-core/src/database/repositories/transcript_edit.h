// The overlay of the user's corrections on a meeting's recognised lines: what the transcript
// shows, without ever rewriting the recognised rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/transcript.h"
#include "database/models/transcript_edit.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::transcript_edit {

// One line as shown: the recognised line with its correction, if any, applied.
struct ResolvedLine {
  std::optional<double> audio_start_time;  // seconds
  std::string id;
  std::string text;                       // the corrected text, else the recognised one
  std::optional<std::string> speaker_id;  // the corrected speaker, else the line's own
  bool edited = false;                    // a correction exists, whatever it changes
};

struct TranscriptEditsRepository {
  // The meeting's corrections, oldest first.
  static DbResult<std::vector<models::TranscriptEdit>> list_for_meeting(Pool& pool, std::string_view meeting_id);

  // Saves the line's whole correction, stamped now: a given text (trimmed) or speaker replaces that
  // part, an absent one keeps the current correction's part; a part equal to the line's own
  // (trimmed text, exact speaker id) or a blank text is no part. A correction left with no part is
  // removed and nothing is answered. A line that is not the meeting's fails with row-not-found;
  // the read and the write are not one transaction, so of two saves at once the later wins whole.
  static DbResult<std::optional<models::TranscriptEdit>> set(Pool& pool, std::string_view meeting_id, std::string_view line_id,
                                                             const std::optional<std::string>& text,
                                                             const std::optional<std::string>& speaker_id);
};

// One resolved line per line, in the lines' order. When two corrections name one line, the later
// in `edits` wins; corrections of lines not in `lines` have no effect.
std::vector<ResolvedLine> apply_edits(const std::vector<models::Transcript>& lines,
                                      const std::vector<models::TranscriptEdit>& edits);

}  // namespace brisel_core::database::repositories::transcript_edit
