/*
 * Moves recognised lines from rows to JSON and picks out the stretches of audio they cover.
 * audio_spans asks each line for its audio_span and collects those that have one; the stored
 * duration plays no part in either.
 */
#include "database/models/transcript.h"

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<Transcript> Transcript::from_row(const Row& row) {
  Transcript t;
  return RowFields(row)
      .read(t.id, &Row::text, "id")
      .read(t.meeting_id, &Row::text, "meeting_id")
      .read(t.transcript, &Row::text, "transcript")
      .read(t.timestamp, &Row::text, "timestamp")
      .read(t.summary, &Row::optional_text, "summary")
      .read(t.action_items, &Row::optional_text, "action_items")
      .read(t.key_points, &Row::optional_text, "key_points")
      .read(t.audio_start_time, &Row::optional_real, "audio_start_time")
      .read(t.audio_end_time, &Row::optional_real, "audio_end_time")
      .read(t.duration, &Row::optional_real, "duration")
      .read(t.speaker_id, &Row::optional_text, "speaker_id")
      .finish(std::move(t));
}

// Absent times are written as null and whole seconds keep a decimal, so a start of 12 appears as
// 12.0.
void Transcript::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("id", id)
      .text("meeting_id", meeting_id)
      .text("transcript", transcript)
      .text("timestamp", timestamp)
      .text("summary", summary)
      .text("action_items", action_items)
      .text("key_points", key_points)
      .real("audio_start_time", audio_start_time)
      .real("audio_end_time", audio_end_time)
      .real("duration", duration)
      .text("speaker_id", speaker_id)
      .close();
}

std::string Transcript::to_json() const { return json::to_json(*this); }

std::optional<std::pair<double, double>> Transcript::audio_span() const {
  // Both times are tested before they are dereferenced. The negated comparison also turns away a
  // NaN, which a plain end <= start would let through. From 3.0 to 4.5 is a span; from 3.0 to 3.0
  // is none.
  if (!audio_start_time || !audio_end_time || !(*audio_end_time > *audio_start_time)) return std::nullopt;
  return std::pair{*audio_start_time, *audio_end_time};
}

std::vector<std::pair<double, double>> audio_spans(const std::vector<Transcript>& lines) {
  std::vector<std::pair<double, double>> spans;
  for (const auto& line : lines) {
    // Skipped lines leave no gap, so positions in the result don't match positions in the input:
    // if the second of three lines has no span, spans[1] belongs to the third line.
    if (auto span = line.audio_span()) spans.push_back(*span);
  }
  return spans;
}

}  // namespace brisel_core::database::models
