/*
 * Decides from the status and headers of an HTTP answer whether it fits a file whose exact size is
 * known beforehand. There is one check for each kind of answer: 200 for the whole file, 206 for
 * the rest of one partly fetched, 416 when nothing is left to send. The last two read
 * Content-Range and the first two Content-Length, through shared parsers that take plain decimal
 * numbers only. Nothing is kept between calls, and the first fault found comes back as text.
 */
#include "parakeet_engine/download_checks.h"

#include <limits>

namespace app_lib::parakeet_engine::parakeet_engine {
namespace {

using brisel_core::http::ResponseHead;
using brisel_core::http::status_text;

constexpr auto kNotAStr = "failed to convert header to a str";

// Refuses control characters other than tab and all bytes above 126, so the messages that quote a
// header hold plain ASCII only. An empty value passes and is left to the parsers.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// An unsigned decimal with one optional leading "+"; the failure is the reason in words.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  // A lone "+" is kept and so fails as an invalid digit, not as an empty string. "+12" gives 12;
  // "++1" fails at the second plus.
  if (!text.empty() && text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  // Read left to right: the first fault met is the one reported.
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The largest value is
    // 18446744073709551615: with 1844674407370955161 read so far, a final 5 still fits, while a 6
    // lowers the limit to ...160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string> parse_field(std::string_view text, const char* what) {
  auto value = parse_u64(text);
  if (!value) return std::unexpected(std::string(what) + value.error());
  return value;
}

}  // namespace

std::expected<ContentRange, std::string> parse_content_range(std::string_view value) {
  if (!visible_ascii(value)) return std::unexpected(std::string("Invalid Content-Range header encoding: ") + kNotAStr);
  constexpr std::string_view kPrefix = "bytes ";
  if (!value.starts_with(kPrefix)) return std::unexpected("Content-Range must use bytes: " + std::string(value));
  const std::string_view rest = value.substr(kPrefix.size());
  if (rest.starts_with("*/")) {
    auto total = parse_field(rest.substr(2), "Invalid unsatisfied Content-Range total: ");
    if (!total) return std::unexpected(total.error());
    return ContentRange{.kind = ContentRange::Kind::Unsatisfied, .total = *total};
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("Malformed Content-Range: " + std::string(rest));
  const std::string_view range = rest.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::unexpected("Malformed Content-Range range: " + std::string(rest));
  auto start = parse_field(range.substr(0, dash), "Invalid Content-Range start: ");
  if (!start) return std::unexpected(start.error());
  auto end = parse_field(range.substr(dash + 1), "Invalid Content-Range end: ");
  if (!end) return std::unexpected(end.error());
  auto total = parse_field(rest.substr(slash + 1), "Invalid Content-Range total: ");
  if (!total) return std::unexpected(total.error());
  if (*end < *start) return std::unexpected("Content-Range start exceeds end: " + std::string(rest));
  return ContentRange{.kind = ContentRange::Kind::Satisfied, .start = *start, .end = *end, .total = *total};
}

// Tells three cases apart: no header is a success with an empty optional, a readable one gives its
// number, and an unreadable one is an error.
std::expected<std::optional<std::uint64_t>, std::string> declared_content_length(const ResponseHead& answer) {
  const auto header = answer.header("content-length");
  if (!header) return std::optional<std::uint64_t>{};
  if (!visible_ascii(*header)) return std::unexpected(std::string("Invalid Content-Length header encoding: ") + kNotAStr);
  auto length = parse_field(*header, "Invalid Content-Length header: ");
  if (!length) return std::unexpected(length.error());
  return std::optional<std::uint64_t>{*length};
}

std::expected<void, std::string> validate_full_response(const ResponseHead& answer, std::uint64_t expected_size) {
  if (answer.status != 200) return std::unexpected("Expected full 200 response, received " + status_text(answer.status));
  auto declared = declared_content_length(answer);
  if (!declared) return std::unexpected(declared.error());
  // A missing length is accepted, as HTTP allows an answer without one, for instance a chunked
  // one. Only a declared length that differs is refused.
  if (*declared && **declared != expected_size) {
    return std::unexpected("Full response declared " + std::to_string(**declared) + " bytes, expected " + std::to_string(expected_size));
  }
  return {};
}

std::expected<void, std::string> validate_partial_response(const ResponseHead& answer, std::uint64_t expected_start,
                                                           std::uint64_t expected_size) {
  if (answer.status != 206) return std::unexpected("Expected partial 206 response, received " + status_text(answer.status));
  const auto header = answer.header("content-range");
  if (!header) return std::unexpected(std::string("Partial response is missing Content-Range"));
  auto range = parse_content_range(*header);
  if (!range) return std::unexpected(range.error());
  if (range->kind == ContentRange::Kind::Unsatisfied) return std::unexpected(std::string("Partial response has an unsatisfied Content-Range"));
  // The range must begin at the first byte asked for and run to the end of the file. With 100
  // bytes kept of 200, only 100-199/200 passes; the end is inclusive, hence the + 1.
  if (range->start != expected_start || range->end + 1 != expected_size || range->total != expected_size) {
    return std::unexpected("Partial response range " + std::to_string(range->start) + "-" + std::to_string(range->end) + " / " +
                           std::to_string(range->total) + " does not match " + std::to_string(expected_start) + "-" +
                           std::to_string(expected_size - 1) + " / " + std::to_string(expected_size));
  }
  const std::uint64_t length = range->end - range->start + 1;
  // The length wraps to zero only for a range from 0 to the largest 64-bit number. The comparison
  // above lets that through when the expected size is 0, because end + 1 wraps as well.
  if (length == 0) return std::unexpected(std::string("Partial response range length overflow"));
  auto declared = declared_content_length(answer);
  if (!declared) return std::unexpected(declared.error());
  // Content-Length counts the part sent and not the file: 100 for 100-199/200.
  if (*declared && **declared != length) {
    return std::unexpected("Partial response declared " + std::to_string(**declared) + " bytes, expected " + std::to_string(length));
  }
  return {};
}

std::expected<void, std::string> validate_unsatisfied_response(const ResponseHead& answer, std::uint64_t expected_size) {
  if (answer.status != 416) return std::unexpected("Expected range-not-satisfiable 416 response, received " + status_text(answer.status));
  const auto header = answer.header("content-range");
  if (!header) return std::unexpected(std::string("416 response is missing Content-Range"));
  auto range = parse_content_range(*header);
  if (!range) return std::unexpected(range.error());
  if (range->kind == ContentRange::Kind::Satisfied) return std::unexpected(std::string("416 response has a satisfied Content-Range"));
  // The total in a 416 is the size of the file at the source, so a different number means that it
  // is not the file the caller expects.
  if (range->total != expected_size) {
    return std::unexpected("416 response reports " + std::to_string(range->total) + " total bytes, expected " + std::to_string(expected_size));
  }
  return {};
}

}  // namespace app_lib::parakeet_engine::parakeet_engine
