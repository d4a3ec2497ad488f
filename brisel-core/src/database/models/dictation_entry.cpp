/*
 * Carries a dictation from its table row to JSON, using the column names as the JSON keys.
 */
#include "database/models/dictation_entry.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<DictationEntry> DictationEntry::from_row(const Row& row) {
  DictationEntry d;
  // Each read pairs a field with the Row accessor for its column's type; duration_ms takes the
  // optional one because it may be null.
  return RowFields(row)
      .read(d.id, &Row::text, "id")
      .read(d.text, &Row::text, "text")
      .read(d.created_at, &Row::text, "created_at")
      .read(d.duration_ms, &Row::optional_integer, "duration_ms")
      .finish(std::move(d));
}

void DictationEntry::write_json(std::string& out) const {
  // An absent duration is still written, as null, so the key is present in each object.
  json::ObjectWriter(out)
      .text("id", id)
      .text("text", text)
      .text("created_at", created_at)
      .integer("duration_ms", duration_ms)
      .close();
}

std::string DictationEntry::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
