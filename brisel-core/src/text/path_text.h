// Texts from outside (a page, a request, a file) that become paths. A path is only ever made from
// a text that passed these checks, so the file opened is exactly the file checked: no control
// character (NUL above all) can cut the name short, and no part can climb out of its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel_core::text {

// Whether `text` holds a control character (U+0000 to U+001F, or U+007F).
bool has_control_character(std::string_view text);

// Any path: well-formed UTF-8 without control characters. The error says what is wrong.
std::expected<std::filesystem::path, std::string> path_from_text(std::string_view text);

// A path below some folder: as above, relative, and with no part that is empty, "." or "..".
std::expected<std::filesystem::path, std::string> relative_path_from_text(std::string_view text);

// The one way a path becomes a text the program keeps or hands out to be sent back (a meeting's
// row, a file a later start reads, an answer a page returns): the path's own bytes, when
// path_from_text reads them back as this very path. A name that is not UTF-8 or holds a control
// character is refused, never stored in a lossy form, which would name a folder that does not exist.
// The error says what is wrong, in plain words.
std::expected<std::string, std::string> path_to_text(const std::filesystem::path& path);

// A file or folder name made from `name` that path_to_text takes: each byte that is not part of
// UTF-8 text and each control character becomes "_". A name it already takes comes back as it is.
std::string storable_name(std::string_view name);

// Whether `path` lies strictly inside `folder`, comparing their parts (both already resolved).
bool is_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace brisel_core::text
