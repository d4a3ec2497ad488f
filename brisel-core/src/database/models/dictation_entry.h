// One finished dictation of `dictations`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct DictationEntry {
  std::string id;
  std::string text;
  std::string created_at;  // as stored, never parsed
  std::optional<std::int64_t> duration_ms;

  // Reads the fields by column name.
  static DbResult<DictationEntry> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
