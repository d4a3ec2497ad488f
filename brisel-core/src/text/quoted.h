// The quoted form of a text or path in log lines and messages: between double quotes, with the
// quote, the backslash and control characters escaped (\", \\, \n, \t, \r, \0, \u{1b}) and bytes
// that are not UTF-8 written as \xNN, so a name can never break or fake a line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::text {

std::string debug_quoted(std::string_view text);
inline std::string debug_quoted(const std::string& text) { return debug_quoted(std::string_view(text)); }
inline std::string debug_quoted(const char* text) { return debug_quoted(std::string_view(text)); }
inline std::string debug_quoted(const std::filesystem::path& path) { return debug_quoted(std::string_view(path.native())); }

// A list of texts as log lines show one: ["Desk Mic", "Headset"], each in its quoted form.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace brisel_core::text
