// Where a stored address points: the host a URL or bare address names, and whether that host is
// this computer. Pure functions; they read nothing and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::settings::privacy::record {

// The host named by a URL, or by a bare address ("localhost:11434" is read as
// "http://localhost:11434"), as a WHATWG URL parser writes it: domains lower-case, IPv6 in
// brackets. Nothing for a blank text, a text that does not parse, or a URL without a host.
std::optional<std::string> host_of(std::string_view text);

// Whether `host` is this computer: "localhost" or a name under ".localhost", an IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1 (brackets allowed). Private networks, 0.0.0.0 and mapped
// forms of 127.x are not.
bool is_local_host(std::string_view host);

// Whether an endpoint is on this computer: `when_absent` for a missing or blank endpoint, false
// for one without a host, else whether its host is local.
bool is_local_endpoint(const std::optional<std::string>& endpoint, bool when_absent);

}  // namespace brisel_core::settings::privacy::record
