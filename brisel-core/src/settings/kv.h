// Text settings under keys of the app_settings table; each owner names and parses its own keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::settings::kv {

// The value under `key`, or nothing when there is none or the read fails (callers use defaults).
std::optional<std::string> get_setting(database::Pool& pool, std::string_view key);

// Inserts or replaces the value under `key`, with the time of the write.
database::DbResult<void> set_setting(database::Pool& pool, std::string_view key, std::string_view value);

}  // namespace brisel_core::settings::kv
