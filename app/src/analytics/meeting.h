// The usage reports of a meeting: the figures of a finished recording ("meeting_ended") and the
// properties of "meeting_started". The event never carries the meeting's id, title, folder or
// device names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "analytics/analytics.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::analytics {

struct MeetingEnded {
  std::string transcription_provider;
  std::string transcription_model;
  std::string summary_provider;
  std::string summary_model;
  std::optional<double> total_duration_seconds;
  double active_duration_seconds = 0.0;
  double pause_duration_seconds = 0.0;
  std::string microphone_device_type;
  std::string system_audio_device_type;
  std::uint64_t chunks_processed = 0;
  std::uint64_t transcript_segments_count = 0;
  bool had_fatal_error = false;
};

// The shortest decimal that reads back as `value`, never with an exponent, without a fraction
// when whole: 125.5 -> "125.5", 3600.0 -> "3600", 0.1 -> "0.1".
std::string decimal_text(double value);

// The properties of "meeting_ended", "timestamp" included.
Properties meeting_ended_properties(const MeetingEnded& meeting, const brisel_core::sync::Clock& clock);

// Sends "meeting_ended" with the client in the slot and waits for the service's answer; fails
// with "Analytics client not initialized" (nothing sent) when the slot is empty.
std::expected<void, std::string> track_meeting_ended(shell::AppHandle& app, const MeetingEnded& meeting);

// {"meeting_id", "timestamp"}.
Properties meeting_started_properties(const std::string& meeting_id, const brisel_core::sync::Clock& clock);

}  // namespace app_lib::analytics
