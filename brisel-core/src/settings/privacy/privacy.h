// Rules shared by the privacy features: how a time the database stores as text is read.
#pragma once

#include <optional>
#include <string_view>

#include "database/date_time.h"

namespace brisel_core::settings::privacy {

// The instant a stored time names, in UTC. After trimming white space, the first form that reads
// the whole text wins: RFC 3339 with its offset; "date time[.fraction]+hh:mm"; the same without an
// offset, taken as UTC. Nothing for any other text (a date alone, a time alone, empty text).
std::optional<database::DateTimeUtc> parse_ts(std::string_view text);

}  // namespace brisel_core::settings::privacy
