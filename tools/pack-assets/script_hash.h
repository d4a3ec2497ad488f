// The hash sources a content security policy uses to allow one script.
#pragma once

#include <string>
#include <string_view>

namespace pack_assets {

// "'sha256-<base64 of the SHA-256 of `script`>'", the 53-character source that allows exactly this
// script text in script-src.
std::string script_hash_source(std::string_view script);

}  // namespace pack_assets
