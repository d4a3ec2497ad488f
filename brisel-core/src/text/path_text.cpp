/*
 * Converts between texts and filesystem paths, refusing bad input with a message in std::expected.
 * The relative form runs the general checks first, then adds its own on each part. Nothing here
 * touches the disk, so the containment test compares names only and follows no links.
 */
#include "text/path_text.h"

#include <algorithm>

#include "text/unicode.h"

namespace brisel_core::text {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::expected<std::filesystem::path, std::string> path_from_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the path is empty"));
  if (has_control_character(text)) return std::unexpected(std::string("the path contains a control character"));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("the path is not valid UTF-8"));
  return std::filesystem::path(std::string(text));
}

std::expected<std::filesystem::path, std::string> relative_path_from_text(std::string_view text) {
  auto path = path_from_text(text);
  if (!path) return path;
  if (path->is_absolute()) return std::unexpected(std::string("the path must be relative"));
  // Parts are read from the text itself: "a//b" has an empty part that fs::path would hide.
  std::size_t start = 0;
  // `<=` gives a trailing slash its empty part: for "a/", start reaches 2, the size, and the text
  // is refused.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return std::unexpected(std::string("the path must not contain empty, \".\" or \"..\" parts"));
    }
    start = end + 1;
  }
  return path;
}

std::expected<std::string, std::string> path_to_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return std::unexpected(std::string("its name is not UTF-8 text"));
  if (has_control_character(text)) return std::unexpected(std::string("its name holds a control character (a line break, a tab)"));
  if (text.empty()) return std::unexpected(std::string("the path is empty"));
  return text;
}

std::string storable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // The length of the well-formed UTF-8 sequence starting here, or 0.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // The shifts look only at the lead byte's top bits, so 0xC0 0x80 gets length 2 until
    // is_valid_utf8 refuses it.
    if (length > 1 && (i + length > name.size() || !is_valid_utf8(name.substr(i, length)))) length = 0;
    if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
      out.push_back('_');
      // Stepping one byte keeps good characters after a broken lead: 0xE2 then "ab" gives "_ab".
      ++i;
      continue;
    }
    out.append(name.substr(i, length));
    i += length;
  }
  return out;
}

bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // Otherwise folder "/a/" would match its empty last part against "b" in "/a/b" and fail.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  // Something must remain after the folder's parts: "/a" and "/a/" are both not inside "/a".
  return p != path.end() && !p->empty();
}

}  // namespace brisel_core::text
