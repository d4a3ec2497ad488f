// ASCII letter case, as SQLite's LOWER() and the name rules fold it: other characters compare
// exactly.
#pragma once

#include <string_view>

namespace brisel_core::database::models {

inline bool equal_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace brisel_core::database::models
