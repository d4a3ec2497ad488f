// The small HTTP client through which the tools read the desktop application's local API: plain
// GET requests with the bearer key, and the one rule that turns an answer into a body or into a
// sentence the assistant can act on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_mcp {

// The local API's address when BRISEL_API_BASE_URL is not set.
inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:4757/api/v1";

// Bounds on what others send: JSON deeper than this is refused while it is read (writing such a
// value out again recurses once per level), and an answer body longer than this is not kept (a
// transcript page of 200 lines is a small fraction of it).
inline constexpr std::size_t kMaxNesting = 128;
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

struct ClientOptions {
  // A server that accepts and never answers must not hang the assistant.
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{30'000};
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // decoded to UTF-8; bytes that do not decode are replaced
};

// The handler record the tools share: made once, read-only afterwards, safe to use from several
// threads at once.
class Brisel {
 public:
  Brisel(std::string base_url, std::string api_key, ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // GET base URL + path (plain concatenation) with "Authorization: Bearer <key>".
  std::expected<HttpAnswer, std::string> request(std::string_view path) const;
  // request, then the status rule: the body of a 2xx answer, or the rule's sentence.
  std::expected<std::string, std::string> get(std::string_view path) const;

 private:
  std::string base_url_;
  std::string api_key_;
  ClientOptions options_;
};

// The sentence for a non-2xx answer (429, 404, 401, any other); nothing for 2xx.
std::optional<std::string> status_error(const HttpAnswer& answer);

// JSON text as a value, or the reader's reason (also when it nests deeper than kMaxNesting).
std::expected<nlohmann::json, std::string> read_json(std::string_view text);

// The body as JSON, or "Failed to parse {what}: {reason}".
std::expected<nlohmann::json, std::string> parse(std::string_view body, std::string_view what);

// "", "?limit=N", "?offset=M" or "?limit=N&offset=M".
std::string page_query(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

// One path segment: every byte but ASCII letters, digits, "-", "_" and "~" is percent-encoded,
// so no id can change the path ("/", ".", "..") or start a query ("?", "#").
std::string encode_path_segment(std::string_view segment);

// `bytes` as UTF-8 read with `charset` (UTF-8 when empty or unknown); undecodable bytes become
// U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace brisel_mcp
