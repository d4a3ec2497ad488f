// A meeting as read from `meetings`: the ten columns every reader shares. Later columns belong to
// the repositories that own them.
#pragma once

#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct MeetingModel {
  std::string id;
  std::string title;
  DateTimeUtc created_at{};
  DateTimeUtc updated_at{};
  std::optional<std::string> folder_path;
  std::optional<std::string> platform;
  std::optional<std::string> started_at;  // as stored, never parsed
  std::optional<std::string> ended_at;    // as stored, never parsed
  std::string diarization_status;
  std::optional<std::string> tag;

  // Reads the fields by column name; a row without a `tag` column reads as no tag, every other
  // missing column fails.
  static DbResult<MeetingModel> from_row(const Row& row);
  // Appends the JSON object (the local API's form of a meeting) to `out`.
  void write_json(std::string& out) const;
  // The JSON object alone.
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
