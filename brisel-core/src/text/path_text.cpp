/*
 * Turns outside text into filesystem paths through checks run in order, the first failure giving
 * the error. The relative form builds on the general one, then inspects each part. The containment
 * test compares path parts without touching the disk.
 */
#include "text/path_text.h"

#include <algorithm>

#include "text/unicode.h"

namespace brisel_core::text {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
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
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, the text's size, and finds an empty part.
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

bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // Iterating "/a/" ends with an empty part; skipping it makes "/a/" match like "/a".
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  // Something must remain after the folder's parts: neither "/a" nor "/a/" is inside "/a".
  return p != path.end() && !p->empty();
}

}  // namespace brisel_core::text
