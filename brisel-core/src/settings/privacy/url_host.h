// The host of a URL as a WHATWG URL parser without a base finds it: special schemes (http, https,
// ws, wss, ftp, file) get the full host parser (percent-decoding, IDNA through UTS 46, the IPv4
// number forms, bracketed IPv6), other schemes an opaque host. Only what leads to the host is
// read; paths, queries and fragments are not checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::settings::privacy::url_host {

// The host as the parser serialises it (domains lower-case and in ASCII, IPv4 dotted, IPv6 in
// brackets and compressed); nothing when `url` does not parse or has no host. A URL may parse
// with an empty host (file:///a, foo://): that is "".
std::optional<std::string> parse(std::string_view url);

}  // namespace brisel_core::settings::privacy::url_host
