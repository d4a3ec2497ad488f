// A receiver's error response reduced to one short line the pages can show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::settings::response_detail {

// The longest line shown, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kMaxLineChars = 160;

// `text` with every run of Unicode white space made one space and the ends trimmed; past 160
// characters, the first 160 without trailing white space and "…".
std::string one_line(std::string_view text);

// The message of an error body: from a JSON object's "error" (its "message", with its "suggestion"
// after a space, or the text itself), else its "message", else its "detail"; otherwise the body
// itself. Nothing for an empty body or an HTML or XML page. Never fails.
std::optional<std::string> error_detail(std::string_view body);

}  // namespace brisel_core::settings::response_detail
