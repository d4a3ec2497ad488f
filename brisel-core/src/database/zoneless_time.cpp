#include "database/zoneless_time.h"

namespace brisel_core::database {

std::optional<DateTimeUtc> parse_utc_without_zone(std::string_view text) {
  // The fixed part "YYYY-MM-DDThh:mm:ss" is 19 bytes; only a fraction may follow.
  if (text.size() < 19 || text[10] != 'T' || text[16] != ':') return std::nullopt;
  const std::string_view rest = text.substr(19);
  if (!rest.empty() && (rest.size() < 2 || rest[0] != '.' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  return parse_db_time(text);
}

}  // namespace brisel_core::database
