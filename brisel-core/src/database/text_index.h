// The lines' index of three-character pieces that the search reads (transcripts_text, kept by
// triggers on transcripts). A removed line leaves its pieces in the index's older segments until
// they are merged; work that must leave nothing of removed words in the file merges them.
#pragma once

#include "database/connection.h"

namespace brisel_core::database {

// Merges the index into one segment, which drops every piece of a removed or changed text. Run in
// the removal's own transaction, or before the file is rebuilt (VACUUM), with secure_delete on so
// that the segments it frees are overwritten. A file without the index has nothing to merge.
DbResult<void> forget_removed_text(Connection& c);

}  // namespace brisel_core::database
