/*
 * Reads a tag from its name and creation time and writes those two as a JSON object; a failure in
 * either column returns its error, not a tag.
 */
#include "database/models/tag.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<Tag> Tag::from_row(const Row& row) {
  Tag t;
  return RowFields(row).read(t.name, &Row::text, "name").read(t.created_at, &Row::time, "created_at").finish(std::move(t));
}

void Tag::write_json(std::string& out) const { json::ObjectWriter(out).text("name", name).time("created_at", created_at).close(); }

std::string Tag::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
