// One meeting with its lines, as the pages open it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brisel_core::sessions {

struct MeetingTranscript {
  std::string id;
  std::string text;
  std::string timestamp;  // as stored
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker_id;
  std::optional<std::string> speaker_name;

  // Appends the JSON object to `out`; absent values as null.
  void write_json(std::string& out) const;
};

struct MeetingDetails {
  std::string id;
  std::string title;
  std::string created_at;  // RFC 3339 text in UTC
  std::string updated_at;
  std::vector<MeetingTranscript> transcripts;

  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::sessions
