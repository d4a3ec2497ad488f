// One recognised line of `transcripts` (the columns every reader shares; the audio source and the
// confidence columns are read by their own readers).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.h"

namespace brisel_core::database::models {

struct Transcript {
  std::string id;
  std::string meeting_id;
  std::string transcript;  // the recognised text
  std::string timestamp;   // as stored, never parsed
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;  // seconds from the recording's start
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker_id;

  // Reads the fields by column name.
  static DbResult<Transcript> from_row(const Row& row);
  // Appends the JSON object (an element of the local API's "transcripts") to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;

  // (start, end) in seconds when both are stored and the end lies after the start.
  std::optional<std::pair<double, double>> audio_span() const;
};

// The usable audio spans of `lines`, in line order; lines without one are skipped.
std::vector<std::pair<double, double>> audio_spans(const std::vector<Transcript>& lines);

}  // namespace brisel_core::database::models
