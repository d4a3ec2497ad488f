// One vocabulary term of `dictionary`, shared by meeting transcription and dictation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct DictionaryEntry {
  std::string id;
  std::string term;
  std::string source;
  std::int64_t frequency = 0;
  DateTimeUtc first_seen{};
  DateTimeUtc last_seen{};
  std::optional<std::string> misheard;  // what the recogniser wrote instead of the term

  // Reads the fields by column name.
  static DbResult<DictionaryEntry> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
