// Finding the inline scripts of a built HTML page, for the hashes the security policy must allow.
#pragma once

#include <string_view>
#include <vector>

namespace pack_assets {

// The text of every script element of `html` that has content, in document order: exactly the bytes
// between the opening and the closing tag, which is what the web view hashes. The views point into
// `html`. Scripts inside comments and inside other raw-text elements (style, title, textarea, ...) are
// not elements and are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace pack_assets
