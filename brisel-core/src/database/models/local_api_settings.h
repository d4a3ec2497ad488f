// The single row of `local_api_settings`, checked by every request to the local HTTP API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.h"

namespace brisel_core::database::models {

struct LocalApiSettings {
  std::string id;  // "1"
  bool enabled = false;
  std::int64_t port = 0;
  std::optional<std::string> hashed_api_key;  // the key itself is never stored
  std::optional<DateTimeUtc> key_created_at;

  // Reads the fields by column name.
  static DbResult<LocalApiSettings> from_row(const Row& row);
};

}  // namespace brisel_core::database::models
