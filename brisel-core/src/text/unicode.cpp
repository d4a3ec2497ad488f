#include "text/unicode.h"

namespace brisel_core::text {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* length) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  bool ok = n > 0 && pos + n <= s.size();
  for (std::size_t k = 1; ok && k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    ok = (b & 0xC0) == 0x80;
    c = (c << 6) | (b & 0x3F);
  }
  if (!ok) {
    *length = 1;
    return 0xFFFD;
  }
  *length = n;
  return c;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, &len))) break;
    begin += len;
  }
  // Walk back to the start of the last character each time.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, &len)) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string collapse_unicode_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, &len);
    if (is_unicode_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = 0;
    decode_at(s, i, &len);
    i += len;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len = 0;
    decode_at(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace brisel_core::text
