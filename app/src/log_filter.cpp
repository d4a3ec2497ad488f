/*
 * Works out the log filter the program runs with from an optional raw setting. The raw text is
 * checked as UTF-8, split at its commas, and each directive's target is compared with the ONNX
 * Runtime target. A warn-level directive for that target is added unless the setting already names
 * it.
 */
#include "log_filter.h"

#include <cctype>
#include <cstdint>

namespace brisel {
namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + extra and must lie inside the text, so a sequence cut
    // short is refused before any read past the end.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
      // U+00E9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A longer name counts only when "::" follows the target, so another target that merely begins
// with the same letters does not match.
bool names_ort_target(std::string_view directive) {
  const std::string_view target = trim(directive.substr(0, directive.find('=')));
  if (target == kOnnxRuntimeTarget) return true;
  return target.size() > kOnnxRuntimeTarget.size() && target.starts_with(kOnnxRuntimeTarget) &&
         target.substr(kOnnxRuntimeTarget.size()).starts_with("::");
}

}  // namespace

// An unset, blank or non-UTF-8 setting falls back to "info" plus the warn directive.
std::string effective_log_filter(const std::optional<std::string>& raw) {
  const std::string warn_directive = std::string(kOnnxRuntimeTarget) + "=warn";
  const std::string value = raw && valid_utf8(*raw) ? *raw : std::string();
  if (trim(value).empty()) return "info," + warn_directive;
  std::string_view rest = value;
  for (;;) {
    const size_t comma = rest.find(',');
    if (names_ort_target(rest.substr(0, comma))) return value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return value + "," + warn_directive;
}

}  // namespace brisel
