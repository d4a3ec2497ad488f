// The signature of every outgoing webhook and destination request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel_core::sharing::signing {

// "sha256=" and the lower-case hex HMAC-SHA256, keyed with the secret's bytes as they are (not
// hex-decoded), over "<timestamp>.<body>". A receiver recomputes it from the "X-Brisel-Timestamp"
// header and the raw body. The result is as secret as the key: it never goes to a log or a row.
std::string sign_payload(std::string_view secret, std::int64_t timestamp, std::string_view body);

}  // namespace brisel_core::sharing::signing
