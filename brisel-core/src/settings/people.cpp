/*
 * Recognises made-up speaker names by a case-sensitive prefix and a check of each remaining byte.
 */
#include "settings/people.h"

#include "text/unicode.h"

namespace brisel_core::settings::people {

bool is_placeholder_name(std::string_view name) {
  const std::string_view trimmed = text::trim_unicode_space(name);
  constexpr std::string_view kPrefix = "Speaker ";
  // At least one character must follow the prefix, so "Speaker" alone is refused.
  if (trimmed.size() <= kPrefix.size() || !trimmed.starts_with(kPrefix)) return false;
  for (char c : trimmed.substr(kPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace brisel_core::settings::people
