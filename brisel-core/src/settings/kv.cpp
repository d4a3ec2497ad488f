/*
 * Reads and upserts single text values in app_settings, each call on a connection it acquires
 * itself; reading turns every failure into an empty result, while writing hands the database error
 * to the caller.
 */
#include "settings/kv.h"

namespace brisel_core::settings::kv {

using database::DbResult;
using database::Row;

std::optional<std::string> get_setting(database::Pool& pool, std::string_view key) {
  auto connection = pool.acquire();
  if (!connection) return std::nullopt;
  auto value = (*connection)->fetch_optional<std::string>("SELECT value FROM app_settings WHERE key = ?", {key},
                                                          [](const Row& r) { return r.text("value"); });
  // Only a failed query ends here; a missing row is a successful read holding an empty optional,
  // returned below.
  if (!value) return std::nullopt;
  return *value;
}

DbResult<void> set_setting(database::Pool& pool, std::string_view key, std::string_view value) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto written = (*connection)->execute(
      "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, database::now_utc()});
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace brisel_core::settings::kv
