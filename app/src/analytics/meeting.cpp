/*
 * Turns a meeting's figures into text properties and sends the "meeting_ended" event through the
 * client in the application's slot. The properties of "meeting_started" are only built here;
 * sending them is left to the caller.
 */
#include "analytics/meeting.h"

#include <array>
#include <charconv>

namespace app_lib::analytics {

std::string decimal_text(double value) {
  // Room for any finite double in fixed notation: the largest has 309 digits, and the smallest,
  // 5e-324, takes 326 characters.
  std::array<char, 400> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // A failed conversion still yields a number as text, so the property is never empty.
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

Properties meeting_ended_properties(const MeetingEnded& meeting, const brisel_core::sync::Clock& clock) {
  Properties props{
      {"transcription_provider", meeting.transcription_provider},
      {"transcription_model", meeting.transcription_model},
      {"summary_provider", meeting.summary_provider},
      {"summary_model", meeting.summary_model},
      {"active_duration_seconds", decimal_text(meeting.active_duration_seconds)},
      {"pause_duration_seconds", decimal_text(meeting.pause_duration_seconds)},
      {"microphone_device_type", meeting.microphone_device_type},
      {"system_audio_device_type", meeting.system_audio_device_type},
      {"chunks_processed", std::to_string(meeting.chunks_processed)},
      {"transcript_segments_count", std::to_string(meeting.transcript_segments_count)},
      {"had_fatal_error", meeting.had_fatal_error ? "true" : "false"},
      {"timestamp", timestamp_now(clock)},
  };
  // Left out when the total is unknown, so a missing figure is not mistaken for a length of zero.
  if (meeting.total_duration_seconds) props["total_duration_seconds"] = decimal_text(*meeting.total_duration_seconds);
  return props;
}

std::expected<void, std::string> track_meeting_ended(shell::AppHandle& app, const MeetingEnded& meeting) {
  auto client = current_client(app);
  if (!client) return std::unexpected(std::string(kNotInitialized));
  // The timestamp comes from the same client that sends the event, even if the slot changes
  // meanwhile.
  client->track_event("meeting_ended", meeting_ended_properties(meeting, client->clock()));
  return {};
}

Properties meeting_started_properties(const std::string& meeting_id, const brisel_core::sync::Clock& clock) {
  return Properties{{"meeting_id", meeting_id}, {"timestamp", timestamp_now(clock)}};
}

}  // namespace app_lib::analytics
