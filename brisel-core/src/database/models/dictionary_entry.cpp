/*
 * Carries a vocabulary term from its table row to JSON, using the column names as the JSON keys.
 */
#include "database/models/dictionary_entry.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<DictionaryEntry> DictionaryEntry::from_row(const Row& row) {
  DictionaryEntry d;
  // Of these columns misheard alone is read as optional. The two times are parsed here, so they
  // are written back from a DateTimeUtc and not from the stored text.
  return RowFields(row)
      .read(d.id, &Row::text, "id")
      .read(d.term, &Row::text, "term")
      .read(d.source, &Row::text, "source")
      .read(d.frequency, &Row::integer, "frequency")
      .read(d.first_seen, &Row::time, "first_seen")
      .read(d.last_seen, &Row::time, "last_seen")
      .read(d.misheard, &Row::optional_text, "misheard")
      .finish(std::move(d));
}

void DictionaryEntry::write_json(std::string& out) const {
  // The keys come out in the order of these calls, and a term without a misheard form gets null
  // there.
  json::ObjectWriter(out)
      .text("id", id)
      .text("term", term)
      .text("source", source)
      .integer("frequency", frequency)
      .time("first_seen", first_seen)
      .time("last_seen", last_seen)
      .text("misheard", misheard)
      .close();
}

std::string DictionaryEntry::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
