/*
 * Finds the host a URL names by the WHATWG parsing rules and writes it in one normal form, so that
 * different spellings of an address compare equal. parse cleans the text and splits off the
 * scheme, parse_file or parse_authority cuts out the host text, and parse_host sends it to the
 * IPv6, domain or opaque reader. Nothing comes back for a URL that does not parse or, outside the
 * special schemes, has no "//"; an empty string is a URL that parsed without naming a host. Paths
 * and queries are not checked. The only shared state is the ICU instance, created on first use.
 */
#include "settings/privacy/url_host.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "text/unicode.h"

namespace brisel_core::settings::privacy::url_host {
namespace {

using Host = std::optional<std::string>;  // nothing: the URL does not parse

// Tested by range because the <cctype> functions follow the locale and are undefined for negative
// values, which the bytes of UTF-8 text can be where char is signed.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Holds only for characters that passed ascii_hex. Setting bit 0x20 folds the case: 'F' (0x46)
// becomes 'f' (0x66), which gives 15.
int hex_value(char c) { return ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Expects the scheme in lower case, as parse passes it.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// '%' is not listed, so an opaque host may keep its percent escapes.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present is a broken or doubly encoded escape and
// refuses the domain.
bool forbidden_domain_code_point(unsigned char c) { return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv6 ---------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and remembers in `compress` the index just after "::"; the pieces
// read since then are moved to the end at the close.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so looking ahead needs no bounds checks and a NUL byte stays distinct
  // from the end.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one zero piece, here and in the loop.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece has already been consumed, so another one here completes a "::",
    // which may occur only once.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither colon nor end, and the address is refused.
    while (length < 4 && at(p) != -1 && ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p, ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal part, so they are read again
      // from their start.
      p -= length;
      // The four decimal parts need two free pieces, so at most six may be taken.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) part = digit;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + digit;
          // Checked at each digit, so the part cannot overflow however long the digits run.
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two parts share one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The index
        // therefore moves on only after the second and fourth part.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "::1", `compress` is 1 and the value 1 sits in piece 1, with `piece` at 2. One swap
    // exchanges pieces 7 and 1, leaving seven zeros and then 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // An empty `compress` equals no index, so without a run every piece is written.
    if (compress == i) {
      // The piece before the run has already written its colon, so one more makes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      // Leading zero digits are skipped but the last digit is always written: 0x00A0 gives "a0"
      // and 0 gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- IPv4 ---------------------------------------------------------------------------------------

// Far past any valid part, so a long run of digits can be held without overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// One part in decimal, octal ("0" first) or hexadecimal ("0x" first); nothing when it is not one.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, which refuses "1..2".
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The length test leaves a lone "0" decimal. A bare "0x" has no digits left after its prefix and
  // reads as 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit;
    if (radix == 16 && ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    // At the cap, one more step gives at most 2^40 * 16 + 15, well within 64 bits. A capped value
    // exceeds every limit in parse_ipv4, so it is still refused.
    value = std::min(kNumberCap, value * radix + digit);
  }
  return value;
}

// Returns at least one part, so callers may use back(): "" gives one empty part, and "a." gives
// "a" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the last label (a trailing dot set aside) is a number, so the host must be an IPv4
// address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits is enough, even when they are no valid number: "09" is bad octal, yet it commits
  // the host to IPv4, where parse_ipv4 refuses it. The test below adds hexadecimal labels.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Host parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the others leave, so with two parts it must be below 2^24.
  // One to four parts keep the shift between 8 and 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, which is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- domains ------------------------------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed escape is copied as it stands. Decoding is a single pass: "%2541" becomes "%41"
    // and is not decoded again.
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const icu::IDNA* uts46() {
  // Non-transitional, with the bidi and joiner checks; STD3 rules off. The instance is immutable
  // and its methods are safe to call from any thread.
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, status));
    // The static keeps the first outcome for the life of the process. After a failed creation
    // domain_to_ascii refuses every domain, while bracketed IPv6 and opaque hosts still work.
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// UTS 46 ToASCII as URLs use it: hyphen placement and DNS lengths are not checked.
Host domain_to_ascii(const std::string& domain) {
  const icu::IDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info, status);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                     UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports a bad domain through `info`, not through `status`, so both are checked. Mapping
  // can also remove every character, as for a host of one soft hyphen, hence the test for an empty
  // result.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0 || out.empty()) return std::nullopt;
  return out;
}

// A host of a special scheme: bracketed IPv6, or a domain that may turn out an IPv4 address.
Host parse_special_host(std::string_view input) {
  // The order matters: escapes are decoded before the Unicode mapping, and the forbidden and
  // numeric tests see the mapped result. So "%3127.1" becomes "127.1" and ends as 127.0.0.1.
  const std::string domain = text::replace_invalid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A numeric last label leaves no way back to a domain: "1.2.3.4.5" is refused.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// A host of any other scheme: kept as written, with controls and non-ASCII percent-encoded.
Host parse_opaque_host(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (forbidden_host_code_point(b)) return std::nullopt;
    // Works on bytes, so "é" (C3 A9) becomes "%C3%A9". An existing '%' is not encoded again.
    if (b <= 0x1F || b >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Host parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // An opening bracket commits the host to IPv6 for every kind of scheme, and the closing one
    // must be the last character.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  return special ? parse_special_host(input) : parse_opaque_host(input);
}

// --- the URL down to its host -------------------------------------------------------------------

bool authority_end(char c, bool special) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

// The authority that starts `rest` (user info, host, port).
Host parse_authority(std::string_view rest, bool special) {
  std::size_t end = 0;
  while (end < rest.size() && !authority_end(rest[end], special)) ++end;
  std::string_view host_port = rest.substr(0, end);
  // The last '@' ends the user info, so an earlier one belongs to it. Once there is user info, an
  // empty remainder is refused for any scheme.
  if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port.remove_prefix(at + 1);
    if (host_port.empty()) return std::nullopt;
  }
  // Colons inside brackets belong to the address: in "[::1]:8080" the port colon is the one at
  // index 5.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host_text = host_port.substr(0, colon);
  // A port without a host is refused for every scheme; an empty host without a port is refused
  // only for special ones.
  if (colon != std::string_view::npos && host_text.empty()) return std::nullopt;
  if (special && host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text, special);
  if (!host) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = host_port.substr(colon + 1);
    std::uint32_t value = 0;
    // The port is only validated, not returned, and may be empty as in "host:". Testing the range
    // at each digit keeps `value` from overflowing.
    for (const char c : port) {
      if (!ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65'535) return std::nullopt;
    }
  }
  return host;
}

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// What follows "file:": a host only after two slashes; "localhost" names no host.
Host parse_file(std::string_view rest) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::string();
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const std::string_view buffer = rest.substr(0, end);
  if (buffer.empty() || windows_drive_letter(buffer)) return std::string();
  auto host = parse_host(buffer, true);
  // Compared after parsing, so "LOCALHOST" is cleared as well.
  if (host && *host == "localhost") host->clear();
  return host;
}

}  // namespace

std::optional<std::string> parse(std::string_view url) {
  std::string input = text::replace_invalid_utf8(url);
  // Leading and trailing C0 controls and spaces go, and tabs and line breaks anywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string s;
  s.reserve(end - begin);
  // Done before the scheme is read, so a line break inside "http" does not hide it.
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') s.push_back(input[i]);
  }

  // Without a base URL, a text that does not start with a scheme does not parse.
  if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (ascii_alpha(s[colon]) || ascii_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  // Lower-cased because the scheme comparisons below are exact.
  const std::string scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  // A view into `s`, which must outlive the parsing; the host returned is a string of its own.
  std::string_view rest = std::string_view(s).substr(colon + 1);

  // Must come before the special-scheme test, which also accepts "file" but would skip any number
  // of slashes and demand a host.
  if (scheme == "file") return parse_file(rest);
  if (special_scheme(scheme)) {
    // Any number of slashes and backslashes, none included, leads to the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return parse_authority(rest, true);
  }
  // Other schemes have an authority only after exactly "//"; otherwise no host at all.
  if (!rest.starts_with("//")) return std::nullopt;
  return parse_authority(rest.substr(2), false);
}

}  // namespace brisel_core::settings::privacy::url_host
