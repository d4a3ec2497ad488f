/*
 * Gives each event its type name and its JSON body, both chosen by the alternative the variant
 * holds. The dispatcher uses the type to find webhooks and the body as the text it stores for
 * delivery.
 */
#include "webhooks/events.h"

#include <nlohmann/json.hpp>

namespace app_lib::webhooks::events {

using nlohmann::json;

// Everything that is not TranscriptionCompleted counts as a test ping. A new alternative needs its
// own case here and in to_json, where std::get would throw for it.
std::string_view WebhookEvent::event_type() const {
  return std::holds_alternative<TranscriptionCompleted>(kind) ? "transcription.completed" : "test.ping";
}

json WebhookEvent::to_json(std::string_view payload_mode) const {
  // A ping's value goes out unchanged whatever the payload mode; a null pointer becomes JSON null.
  if (const auto* ping = std::get_if<TestPing>(&kind)) return ping->value ? *ping->value : json(nullptr);
  const auto& p = std::get<TranscriptionCompleted>(kind).payload;
  json out = json::object();
  out["meeting_id"] = p.meeting_id;
  out["meeting_title"] = p.meeting_title;
  out["segment_count"] = p.segment_count;
  // An absent folder keeps its key with null, unlike the transcript text and the speaker segments,
  // whose keys are left out.
  out["folder_path"] = p.folder_path ? json(*p.folder_path) : json(nullptr);
  out["created_at"] = brisel_core::database::to_json_text(p.created_at);
  if (p.transcript_text && payload_mode == "full_content") out["transcript_text"] = *p.transcript_text;
  out["diarization_status"] = p.diarization_status;
  // A list that is present but empty is written as [], which tells a receiver that the segments
  // were read and none remained. Missing times inside a segment are written as null.
  if (p.speaker_segments) {
    json segments = json::array();
    for (const auto& s : *p.speaker_segments) {
      segments.push_back({{"transcript_id", s.transcript_id},
                          {"speaker_id", s.speaker_id},
                          {"speaker_name", s.speaker_name},
                          {"audio_start_time", s.audio_start_time ? json(*s.audio_start_time) : json(nullptr)},
                          {"audio_end_time", s.audio_end_time ? json(*s.audio_end_time) : json(nullptr)}});
    }
    out["speaker_segments"] = std::move(segments);
  }
  return out;
}

}  // namespace app_lib::webhooks::events
