// A tag of `tags`; a meeting carries at most one.
#pragma once

#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct Tag {
  std::string name;
  DateTimeUtc created_at{};

  // Reads the fields by column name.
  static DbResult<Tag> from_row(const Row& row);
  // Appends the JSON object to `out`.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

}  // namespace brisel_core::database::models
