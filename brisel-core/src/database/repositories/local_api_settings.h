// The single row of `local_api_settings`: whether the local HTTP API runs, its port and the hash
// of its key (the key itself is never stored).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/models/local_api_settings.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::local_api_settings {

struct LocalApiSettingsRepository {
  // Row "1", or nothing when it was never written (callers use their defaults then).
  static DbResult<std::optional<models::LocalApiSettings>> get(Pool& pool);
  // Sets the enabled flag, creating the row (off, port 4757, no key) when missing.
  static DbResult<void> set_enabled(Pool& pool, bool enabled);
  // Stores the port as given (the caller checks its range), creating the row when missing.
  static DbResult<void> set_port(Pool& pool, std::int64_t port);
  // Stores the key's hash stamped with the current time, creating the row when missing.
  static DbResult<void> set_hashed_key(Pool& pool, std::string_view hashed_key);
};

}  // namespace brisel_core::database::repositories::local_api_settings
