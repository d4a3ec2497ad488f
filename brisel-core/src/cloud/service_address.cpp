// The check of a service address the user typed. Boost.URL reads the generic syntax; the WHATWG
// rules that make two spellings of one address the same text are applied here: the scheme's
// slashes as the standard reads them, scheme and host in lower case, IPv4 hosts in any of the
// standard's forms written as four decimal numbers, a default port dropped, an empty path as "/".
#include "cloud/service_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "text/unicode.h"

namespace brisel_core::cloud::account {
namespace {

using text::ascii_lower;

constexpr std::string_view kRefusal = "The service address must start with https:// (http:// is only allowed for localhost).";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }

// The input as the standard reads it: without tabs and line breaks, and for the two schemes any
// run of "/" or "\" after the scheme is the start of the authority, so "https:/x" and
// "https:\\\\x" name the same host as "https://x". Other schemes come back unchanged (and are
// refused later).
std::string standard_form(std::string_view text) {
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const auto colon = input.find(':');
  if (colon == std::string::npos) return input;
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (scheme != "http" && scheme != "https") return input;
  std::size_t rest = colon + 1;
  while (rest < input.size() && (input[rest] == '/' || input[rest] == '\\')) ++rest;
  std::string out = scheme + "://" + input.substr(rest);
  // In these schemes a "\" before the query is a path separator.
  const auto end = std::min(out.find('?'), out.find('#'));
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(scheme.size() + 3),
               end == std::string::npos ? out.end() : out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  return out;
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;  // "0x" alone is zero
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the standard reads the host as an IPv4 address: its last label is a number.
bool ends_in_a_number(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::ranges::all_of(last.substr(2), is_hex_digit);
}

// The host as four decimal numbers ("127.1" and "0x7f.1" are 127.0.0.1), or nothing when it is
// not a valid IPv4 address.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    if (part.empty()) return std::nullopt;
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." + std::to_string((address >> 8) & 255) + "." +
         std::to_string(address & 255);
}

// The standard's forbidden domain code points, and anything outside ASCII (international names
// are not accepted here).
bool forbidden_in_domain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The host in its normal form, or nothing when the standard refuses it.
std::optional<std::string> normal_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6: return "[" + url.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name: break;
    default: return std::nullopt;
  }
  const std::string host = ascii_lower(url.host());
  if (host.empty() || std::ranges::any_of(host, forbidden_in_domain)) return std::nullopt;
  if (ends_in_a_number(host)) return ipv4_host(host);
  return host;
}

// ":<port>" without leading zeros, empty for no port or the scheme's default; nothing when the
// port is out of range.
std::optional<std::string> normal_port(const boost::urls::url_view& url, std::string_view scheme) {
  if (!url.has_port() || url.port().empty()) return std::string();
  std::string_view digits = url.port();
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port > 65535) return std::nullopt;
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return std::string();
  return ":" + std::to_string(port);
}

std::string userinfo(const boost::urls::url_view& url) {
  if (!url.has_userinfo()) return {};
  const std::string user(url.encoded_user());
  const std::string password = url.has_password() ? std::string(url.encoded_password()) : std::string();
  if (user.empty() && password.empty()) return {};
  return password.empty() ? user + "@" : user + ":" + password + "@";
}

}  // namespace

std::expected<std::string, std::string> validate_service_url(std::string_view text) {
  const std::string input = standard_form(text::trim_unicode_space(text));
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed || !parsed->has_authority()) return std::unexpected(std::string(kRefusal));
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string(kRefusal));
  const auto host = normal_host(url);
  const auto port = normal_port(url, scheme);
  if (!host || !port) return std::unexpected(std::string(kRefusal));
  const bool local = *host == "localhost" || *host == "127.0.0.1" || *host == "[::1]";
  if (scheme == "http" && !local) return std::unexpected(std::string(kRefusal));

  std::string out = scheme + "://" + userinfo(url) + *host + *port;
  out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace brisel_core::cloud::account
