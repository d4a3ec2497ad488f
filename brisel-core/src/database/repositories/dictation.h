// The dictation history: one row of `dictations` per dictation that was pasted.
#pragma once

#include <string_view>
#include <vector>

#include "database/models/dictation_entry.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::dictation {

struct DictationsRepository {
  // Adds the row as given.
  static DbResult<void> insert(Pool& pool, const models::DictationEntry& entry);
  // Every row, newest `created_at` first (compared as text: the stored RFC 3339 form sorts so).
  static DbResult<std::vector<models::DictationEntry>> list(Pool& pool);
  // Deletes the row with that id; true when there was one.
  static DbResult<bool> delete_by_id(Pool& pool, std::string_view id);
};

}  // namespace brisel_core::database::repositories::dictation
