// The database and file side of a cloud write-back: the new lines with the meeting's coverage, and
// the meeting folder's transcripts.json rewritten from the database.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "partial/dedupe.h"
#include "sync/cancel_token.h"

namespace brisel_core::cloud::store {

// Inserts the lines worth keeping after `covered_from` seconds (those the device already holds
// near that point, or that lie mostly before it, are dropped), clears the meeting's failure text
// and raises its coverage to `covered_until` (never lowers it), all in one transaction. The number
// of lines inserted, or the text the meeting fails with; on failure nothing is written. A cancelled
// `cancel` rolls the transaction back before it commits ("Cancelled").
std::expected<std::size_t, std::string> append_lines(database::Pool& pool, std::string_view meeting_id,
                                                     const std::vector<partial::TimedText>& lines, double covered_from,
                                                     double covered_until, const sync::CancelToken* cancel = nullptr);

// Rewrites `folder`/transcripts.json from every line of the meeting, through ".transcripts.json.tmp"
// and a rename. Failures are logged, never returned.
void rewrite_transcripts_json(database::Pool& pool, std::string_view meeting_id, const std::filesystem::path& folder);

}  // namespace brisel_core::cloud::store
