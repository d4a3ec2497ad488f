/*
 * Carries a meeting's summary job from its row to JSON and tells whether an attempt is running.
 * from_row fills the record or returns the first failed column's error, write_json lists the same
 * fields in the same order, and is_pending looks at the status alone, not at the times.
 */
#include "database/models/summary_process.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "text/unicode.h"

namespace brisel_core::database::models {

// Columns read with an optional reader may leave their field empty; a failure in any column still
// discards the whole record, even when the status and result were already read.
DbResult<SummaryProcess> SummaryProcess::from_row(const Row& row) {
  SummaryProcess p;
  return RowFields(row)
      .read(p.meeting_id, &Row::text, "meeting_id")
      .read(p.status, &Row::text, "status")
      .read(p.created_at, &Row::time, "created_at")
      .read(p.updated_at, &Row::time, "updated_at")
      .read(p.error, &Row::optional_text, "error")
      .read(p.result, &Row::optional_text, "result")
      .read(p.start_time, &Row::optional_time, "start_time")
      .read(p.end_time, &Row::optional_time, "end_time")
      .read(p.chunk_count, &Row::integer, "chunk_count")
      .read(p.processing_time, &Row::real, "processing_time")
      .read(p.metadata, &Row::optional_text, "metadata")
      .read(p.result_backup, &Row::optional_text, "result_backup")
      .read(p.result_backup_timestamp, &Row::optional_time, "result_backup_timestamp")
      .finish(std::move(p));
}

// The result goes out through text, so its JSON is escaped once more: a stored {"a":1} appears as
// "{\"a\":1}" and a client must parse it a second time. A processing time of 12 is written as
// 12.0.
void SummaryProcess::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("meeting_id", meeting_id)
      .text("status", status)
      .time("created_at", created_at)
      .time("updated_at", updated_at)
      .text("error", error)
      .text("result", result)
      .time("start_time", start_time)
      .time("end_time", end_time)
      .integer("chunk_count", chunk_count)
      .real("processing_time", processing_time)
      .text("metadata", metadata)
      .text("result_backup", result_backup)
      .time("result_backup_timestamp", result_backup_timestamp)
      .close();
}

std::string SummaryProcess::to_json() const { return json::to_json(*this); }

// SQLite's LOWER() folds ASCII letters only, so this matches the repository's guards exactly.
bool SummaryProcess::is_pending() const { return text::equals_ignoring_ascii_case(status, "pending"); }

}  // namespace brisel_core::database::models
