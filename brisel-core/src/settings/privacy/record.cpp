#include "settings/privacy/record.h"

#include <arpa/inet.h>

#include <cstring>

#include "settings/privacy/url_host.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::record {

std::optional<std::string> host_of(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string url = trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
  auto host = url_host::parse(url);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

bool is_local_host(std::string_view host) {
  std::string_view s = text::trim_unicode_space(host);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  const std::string name = text::to_lower(s);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool is_local_endpoint(const std::optional<std::string>& endpoint, bool when_absent) {
  if (!endpoint) return when_absent;
  const std::string_view trimmed = text::trim_unicode_space(*endpoint);
  if (trimmed.empty()) return when_absent;
  const auto host = host_of(trimmed);
  return host && is_local_host(*host);
}

}  // namespace brisel_core::settings::privacy::record
