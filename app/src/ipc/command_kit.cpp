/*
 * Turns snake_case parameter names into the camelCase keys that requests are read by.
 */
#include "ipc/command_kit.h"

#include <cctype>

namespace app_lib::ipc {

std::string camel_case_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = false;
  for (const char c : key) {
    // A leading underscore is kept, as out is still empty: "_a_b" gives "_aB".
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

}  // namespace app_lib::ipc
