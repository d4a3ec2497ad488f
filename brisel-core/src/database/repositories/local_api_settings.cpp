/*
 * Reads and writes the one settings row, whose id is fixed at '1'. Each setter is an upsert that
 * names only its own columns, so the setters can run in any order, the first one creates the row,
 * and none overwrites what another stored.
 */
#include "database/repositories/local_api_settings.h"

namespace brisel_core::database::repositories::local_api_settings {

DbResult<std::optional<models::LocalApiSettings>> LocalApiSettingsRepository::get(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_optional<models::LocalApiSettings>("SELECT * FROM local_api_settings WHERE id = '1'", {},
                                                           models::LocalApiSettings::from_row);
}

// On a first write the columns not named here take the table's defaults; on later writes only
// `enabled` changes, so a port set earlier stays.
DbResult<void> LocalApiSettingsRepository::set_enabled(Pool& pool, bool enabled) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO local_api_settings (id, enabled) VALUES ('1', ?) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled", {enabled});
  if (!written) return std::unexpected(written.error());
  return {};
}

// With no row yet, set_port(5000) followed by set_enabled(true) ends in one row holding both
// values: the second insert meets id '1' and becomes an update.
DbResult<void> LocalApiSettingsRepository::set_port(Pool& pool, std::int64_t port) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO local_api_settings (id, port) VALUES ('1', ?) ON CONFLICT(id) DO UPDATE SET port = excluded.port", {port});
  if (!written) return std::unexpected(written.error());
  return {};
}

// The hash and its time are written by the same statement, so key_created_at cannot be left
// describing an earlier key.
DbResult<void> LocalApiSettingsRepository::set_hashed_key(Pool& pool, std::string_view hashed_key) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO local_api_settings (id, hashed_api_key, key_created_at) VALUES ('1', ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET hashed_api_key = excluded.hashed_api_key, key_created_at = excluded.key_created_at",
      {hashed_key, now_utc()});
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace brisel_core::database::repositories::local_api_settings
