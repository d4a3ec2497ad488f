/*
 * Turns a meeting and its lines into JSON text. Each line goes through an object writer, while the
 * meeting's own object is put together by hand around the array of lines.
 */
#include "sessions/meeting_details.h"

#include "database/models/json_writer.h"

namespace brisel_core::sessions {

namespace json = database::models::json;

void MeetingTranscript::write_json(std::string& out) const {
  json::ObjectWriter(out)
      .text("id", id)
      .text("text", text)
      .text("timestamp", timestamp)
      .real("audio_start_time", audio_start_time)
      .real("audio_end_time", audio_end_time)
      .real("duration", duration)
      .text("speaker_id", speaker_id)
      .text("speaker_name", speaker_name)
      .close();
}

void MeetingDetails::write_json(std::string& out) const {
  // Each comma sits in the literal before its key, so a field added here must bring its own.
  out += "{\"id\":";
  // Values go through write_string for quoting and escaping; appended raw, a quote in a title
  // would break the JSON.
  json::write_string(out, id);
  out += ",\"title\":";
  json::write_string(out, title);
  out += ",\"created_at\":";
  json::write_string(out, created_at);
  out += ",\"updated_at\":";
  json::write_string(out, updated_at);
  out += ",\"transcripts\":";
  out += json::to_json(transcripts);
  out += "}";
}

std::string MeetingDetails::to_json() const { return json::to_json(*this); }

}  // namespace brisel_core::sessions
