/*
 * Works out the log filter from the variable's raw value, adding a quieter level for one target
 * unless a directive already names it.
 */
#include "startup/log_filter.h"

#include "text/unicode.h"

#include <cctype>

namespace brisel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The level after "=" is ignored, and a bare name counts too: "ort" and "ort::session=debug"
// match, "ortho=debug" does not.
bool names_ort_target(std::string_view directive) {
  const std::string_view target = trim(directive.substr(0, directive.find('=')));
  if (target == kOnnxRuntimeTarget) return true;
  return target.size() > kOnnxRuntimeTarget.size() && target.starts_with(kOnnxRuntimeTarget) &&
         target.substr(kOnnxRuntimeTarget.size()).starts_with("::");
}

}  // namespace

std::string effective_log_filter(const std::optional<std::string>& raw) {
  const std::string warn_directive = std::string(kOnnxRuntimeTarget) + "=warn";
  // Invalid UTF-8 becomes an empty value and so takes the default below.
  const std::string value = raw && brisel_core::text::is_valid_utf8(*raw) ? *raw : std::string();
  if (trim(value).empty()) return "info," + warn_directive;
  std::string_view rest = value;
  for (;;) {
    const size_t comma = rest.find(',');
    if (names_ort_target(rest.substr(0, comma))) return value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached once the last directive has been checked too: "debug" becomes "debug,ort=warn".
  return value + "," + warn_directive;
}

}  // namespace brisel
