// The check of a service address the user typed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisel_core::cloud::account {

// Checks an address the user typed: an absolute URL read by the WHATWG rules (scheme and host in
// lower case, a default port dropped, short IPv4 forms expanded); "https" to any host, or "http"
// to localhost, 127.0.0.1 or [::1]. Answers the normal form without trailing "/", or the one text
// "The service address must start with https:// (http:// is only allowed for localhost).".
std::expected<std::string, std::string> validate_service_url(std::string_view text);

}  // namespace brisel_core::cloud::account
