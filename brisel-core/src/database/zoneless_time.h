// A time reader for services that were asked for UTC and write no zone.
#pragma once

#include <optional>
#include <string_view>

#include "database/date_time.h"

namespace brisel_core::database {

// "YYYY-MM-DDThh:mm:ss" with an optional fraction of one or more digits (past the ninth dropped)
// and nothing after it, taken as UTC. A zone letter or offset makes the text unreadable.
std::optional<DateTimeUtc> parse_utc_without_zone(std::string_view text);

}  // namespace brisel_core::database
