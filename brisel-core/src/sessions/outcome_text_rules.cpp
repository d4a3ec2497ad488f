#include "sessions/outcome_text_rules.h"

#include <algorithm>
#include <charconv>

#include "text/unicode.h"

namespace brisel_core::sessions::outcome_text_rules {
namespace {

bool ends_a_task(char32_t c) {
  return text::is_unicode_space(c) || c == U'\u2014' || c == U'\u2013' || c == U'-' || c == U',' || c == U';' || c == U'(';
}

bool wraps_a_name(char c) { return c == '*' || c == ',' || c == '.'; }

}  // namespace

std::string_view trim_task_before_owner(std::string_view task) {
  // The end of the last character outside the set, found in one pass from the start so that the
  // text is always cut on a character boundary.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < task.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_at(task, pos, &len);
    pos += len;
    if (!ends_a_task(c)) keep = pos;
  }
  return task.substr(0, keep);
}

std::string_view trim_owner_name(std::string_view owner) {
  owner = text::trim_unicode_space(owner);
  while (!owner.empty() && wraps_a_name(owner.front())) owner.remove_prefix(1);
  while (!owner.empty() && wraps_a_name(owner.back())) owner.remove_suffix(1);
  return text::trim_unicode_space(owner);
}

std::optional<double> timestamp_component(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace brisel_core::sessions::outcome_text_rules
