/*
 * Builds the escaped form in one pass, a UTF-8 sequence at a time, choosing for each between a
 * plain copy and an escape. The list form quotes each item through the same function, so a comma
 * or bracket inside a name stays within its quotes.
 */
#include "text/quoted.h"

#include <fmt/format.h>

#include "text/unicode.h"

namespace brisel_core::text {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: FF 41 gives \xffA.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (length == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      std::size_t ignored = 0;
      const char32_t scalar = decode_at(text, pos, &ignored);
      if (scalar >= 0x80 && scalar <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(scalar));
      } else {
        out.append(text.substr(pos, length));
      }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(texts[i]);
  }
  return out + "]";
}

}  // namespace brisel_core::text
