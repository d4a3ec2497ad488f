/*
 * Fills the settings record through one chain of reads; the first column that fails stops the
 * later ones, and its error comes back instead of the record.
 */
#include "database/models/local_api_settings.h"

#include "database/models/row_fields.h"

namespace brisel_core::database::models {

DbResult<LocalApiSettings> LocalApiSettings::from_row(const Row& row) {
  LocalApiSettings s;
  return RowFields(row)
      .read(s.id, &Row::text, "id")
      .read(s.enabled, &Row::boolean, "enabled")
      .read(s.port, &Row::integer, "port")
      .read(s.hashed_api_key, &Row::optional_text, "hashed_api_key")
      .read(s.key_created_at, &Row::optional_time, "key_created_at")
      .finish(std::move(s));
}

}  // namespace brisel_core::database::models
