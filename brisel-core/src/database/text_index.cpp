#include "database/text_index.h"

namespace brisel_core::database {

DbResult<void> forget_removed_text(Connection& c) {
  // A copy kept from before the index was added has none to merge.
  auto present = c.fetch_optional<bool>("SELECT 1 AS present FROM sqlite_master WHERE name = 'transcripts_text'", {},
                                        [](const Row&) -> DbResult<bool> { return true; });
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  auto merged = c.execute("INSERT INTO transcripts_text (transcripts_text) VALUES ('optimize')");
  if (!merged) return std::unexpected(merged.error());
  return {};
}

}  // namespace brisel_core::database
