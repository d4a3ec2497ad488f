/*
 * Turns a row into a meeting and a meeting into JSON. Reading gathers the fields through one
 * RowFields, which holds the first failure until the end. Writing goes through the shared
 * ObjectWriter, and to_json gets back to write_json through the template of the same name.
 */
#include "database/models/meeting.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<MeetingModel> MeetingModel::from_row(const Row& row) {
  MeetingModel m;
  // Named instead of chained to the end, because the tag is read only under a condition and must
  // report into the same error.
  RowFields f(row);
  f.read(m.id, &Row::text, "id")
      .read(m.title, &Row::text, "title")
      .read(m.created_at, &Row::time, "created_at")
      .read(m.updated_at, &Row::time, "updated_at")
      .read(m.folder_path, &Row::optional_text, "folder_path")
      .read(m.platform, &Row::optional_text, "platform")
      .read(m.started_at, &Row::optional_text, "started_at")
      .read(m.ended_at, &Row::optional_text, "ended_at")
      .read(m.diarization_status, &Row::text, "diarization_status");
  // Statements written before meetings had tags still select without it; only its absence is
  // forgiven, a tag of the wrong kind still fails.
  if (row.has("tag")) f.read(m.tag, &Row::optional_text, "tag");
  return f.finish(std::move(m));
}

// A meeting read without a tag column writes "tag":null, just like one whose stored tag is null.
void MeetingModel::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("id", id)
      .text("title", title)
      .time("created_at", created_at)
      .time("updated_at", updated_at)
      .text("folder_path", folder_path)
      .text("platform", platform)
      .text("started_at", started_at)
      .text("ended_at", ended_at)
      .text("diarization_status", diarization_status)
      .text("tag", tag)
      .close();
}

std::string MeetingModel::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::database::models
