/*
 * Loads speakers from rows and finds the one whose name clashes with a proposed name.
 */
#include "database/models/speaker.h"

#include "database/models/row_fields.h"
#include "text/unicode.h"

namespace brisel_core::database::models {

DbResult<Speaker> Speaker::from_row(const Row& row) {
  Speaker s;
  return RowFields(row)
      .read(s.id, &Row::text, "id")
      .read(s.display_name, &Row::text, "display_name")
      .read(s.voiceprint, &Row::optional_bytes, "voiceprint")
      .read(s.embedding_model, &Row::optional_text, "embedding_model")
      .read(s.created_at, &Row::time, "created_at")
      .read(s.updated_at, &Row::time, "updated_at")
      .finish(std::move(s));
}

// The result points into the caller's span and is valid only while that storage is. A stored "
// Anna " clashes with "anna", but a proposed "anna " does not, so trim it beforehand.
const Speaker* speaker_with_name(std::span<const Speaker> speakers, std::string_view named_id, std::string_view new_name) {
  for (const auto& speaker : speakers) {
    // Leaving out the speaker being named lets it keep its name or change only the letter case.
    if (speaker.id == named_id || speaker.id == kMeSpeakerId) continue;
    if (text::equals_ignoring_ascii_case(text::trim_unicode_space(speaker.display_name), new_name)) return &speaker;
  }
  return nullptr;
}

}  // namespace brisel_core::database::models
