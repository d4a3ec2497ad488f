/*
 * Fetches text from the local HTTP API and turns each outcome into either a value or a message fit
 * to show. A request goes out on the calling thread's curl handle, its body is gathered under a
 * size limit and decoded to valid UTF-8, and only then is the status judged, so an error answer
 * still carries its text. JSON is read separately, with a bound on nesting. The remaining helpers
 * build the query and path pieces that callers put into the path.
 */
#include "api_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

namespace brisel_mcp {
namespace {

// U+FFFD in UTF-8, put in place of what cannot be decoded.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `pos`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t pos) {
  // Bytes are compared as unsigned, since a plain char may be signed and would make 0x80 and above
  // negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(pos);
  if (c < 0x80) return 1;
  std::size_t n;
  // The range allowed for the second byte only. Some lead bytes narrow it: E0 and F0 refuse
  // overlong forms, ED refuses surrogates, and F4 refuses values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // Has to come before the reads below, which would otherwise run past the end on a cut-off
  // sequence.
  if (pos + n > s.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return n;
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    // Only one byte is skipped, so a valid character right after a bad byte survives. The cut-off
    // pair E2 82 therefore yields two replacement characters.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The "charset" parameter of a content type, without quotes; empty when none is named.
std::string charset_of(std::string_view content_type) {
  // Lower-casing first makes the match ignore case: text/html; Charset="ISO-8859-1" gives
  // iso-8859-1.
  const std::string text = lower(content_type);
  auto at = text.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = text.substr(at + 8);
  value = value.substr(0, value.find(';'));
  value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == ' ' || c == '\t'; }), value.end());
  return value;
}

// A key with a line break or another control character would add lines to the request.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// What collect gathers during one transfer. The flag tells a body stopped by the limit from other
// write errors.
struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<Body*>(target);
  const std::size_t n = size * count;
  // Checked before appending, so the stored bytes never exceed kMaxBodyBytes.
  if (body->bytes.size() + n > kMaxBodyBytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One handle per thread, reset before each request: connections to the API are reused.
CURL* thread_handle() {
  thread_local std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  // The reset also drops the pointers to the previous request's local buffers, which are gone by
  // now.
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

// Frees the list on every return path. curl does not copy it, so it must outlive the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

bool is_connect_failure(CURLcode code, CURL* curl) {
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // A timeout counts as a failure to connect only if no connection was made, which curl reports
    // as a connect time of 0. A slow answer is thus not reported as an unreachable app.
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    return connected == 0;
  }
  return false;
}

}  // namespace

Brisel::Brisel(std::string base_url, std::string api_key, ClientOptions options)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), options_(options) {}

std::expected<HttpAnswer, std::string> Brisel::request(std::string_view path) const {
  // Joined as they stand, so the path must bring its own leading slash if the base URL has none.
  const std::string url = base_url_ + std::string(path);
  if (!header_safe(api_key_)) {
    return std::unexpected(std::string("Request to the Brisel local API failed: the API key holds characters a header cannot carry"));
  }
  CURL* curl = thread_handle();
  if (!curl) return std::unexpected(std::string("Request to the Brisel local API failed: the HTTP client could not be created"));

  HeaderList headers;
  // Never logged: diagnostics name the URL only.
  const std::string authorization = "Authorization: Bearer " + api_key_;
  headers.list = curl_slist_append(headers.list, authorization.c_str());
  Body raw;
  // Starts empty, so an unfilled buffer is recognised below and curl's general text for the code
  // is used instead.
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &raw);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Keeps curl from using signals for timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Only HTTP: a base URL of another scheme (file:, say) must not make this a file reader.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path is sent exactly as written; no redirect is followed.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy at all, whatever the environment names: the key goes to the local API and nowhere else.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "brisel-mcp/0.4.3");

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // Stays 0 when no response arrived, which the broken-off test below relies on.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the code: stopping in collect makes curl report a write error, which would
  // otherwise read as a broken-off body.
  if (raw.too_large) return std::unexpected("Failed to read response body: the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
  if (code != CURLE_OK) {
    const std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    if (is_connect_failure(code, curl)) {
      return std::unexpected("Could not reach the Brisel local API at " + base_url_ +
                             ". Make sure the app is running and Local API is enabled in Settings -> Developer API.");
    }
    // The answer began, and its body broke off.
    if (status > 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE || code == CURLE_OPERATION_TIMEDOUT ||
                       code == CURLE_BAD_CONTENT_ENCODING || code == CURLE_WRITE_ERROR)) {
      return std::unexpected("Failed to read response body: " + reason);
    }
    return std::unexpected("Request to the Brisel local API failed: " + reason);
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  return HttpAnswer{status, decode_text(raw.bytes, content_type ? charset_of(content_type) : std::string())};
}

// Unlike request, treats a status outside 200 to 299 as an error, so callers get a body only on
// success.
std::expected<std::string, std::string> Brisel::get(std::string_view path) const {
  auto answer = request(path);
  if (!answer) return std::unexpected(answer.error());
  if (auto error = status_error(*answer)) return std::unexpected(*error);
  return std::move(answer->body);
}

std::optional<std::string> status_error(const HttpAnswer& answer) {
  // Redirects are not followed, so a 3xx status also ends up in the default message.
  if (answer.status >= 200 && answer.status <= 299) return std::nullopt;
  switch (answer.status) {
    case 429:
      return "Rate limited by the local API -- wait a moment and retry.";
    case 404:
      return "Meeting not found.";
    case 401:
      return "Unauthorized -- check that BRISEL_API_KEY is correct and not stale (regenerating the key in Settings invalidates the old one).";
    default:
      return "Brisel local API returned " + std::to_string(answer.status) + ": " + answer.body;
  }
}

std::expected<nlohmann::json, std::string> read_json(std::string_view text) {
  using json = nlohmann::json;
  bool too_deep = false;
  // A container that opens past the bound is dropped as it is read, so nothing that deep is built.
  const json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
    // The outermost container arrives with depth 0, so exactly kMaxNesting levels pass and the
    // next one is dropped.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), bound);
  } catch (const json::exception& e) {
    std::string reason = e.what();
    // nlohmann's own "[json.exception.parse_error.101] " says nothing to the assistant.
    if (auto close = reason.find("] "); reason.starts_with("[json.exception.") && close != std::string::npos) reason.erase(0, close + 2);
    return std::unexpected(std::move(reason));
  }
  // A dropped container does not make the parse fail, so the flag must be checked or a value with
  // parts missing would be returned.
  if (too_deep) return std::unexpected("the value nests deeper than " + std::to_string(kMaxNesting) + " levels");
  return value;
}

std::expected<nlohmann::json, std::string> parse(std::string_view body, std::string_view what) {
  auto value = read_json(body);
  if (!value) return std::unexpected("Failed to parse " + std::string(what) + ": " + value.error());
  return value;
}

// Limit 20 and offset 40 give "?limit=20&offset=40"; with neither, the result is empty and has no
// question mark.
std::string page_query(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  std::string query;
  if (limit) query += "limit=" + std::to_string(*limit);
  if (offset) query += (query.empty() ? "" : "&") + std::string("offset=") + std::to_string(*offset);
  return query.empty() ? query : "?" + query;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    // The dot is escaped too, so a segment ".." becomes "%2E%2E" and cannot climb the path. A
    // slash, byte 0x2F, becomes "%2F" and stays within its segment.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  const std::string name = lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return replace_invalid_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  // A charset that iconv does not know falls back to reading the bytes as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return replace_invalid_utf8(bytes);
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    if (done == static_cast<std::size_t>(-1)) {
      // The buffer is full but its contents are already saved, so conversion resumes where the
      // input pointer now stands.
      if (errno == E2BIG) continue;
      // An undecodable or cut-off byte: replace it and go on after it.
      out += kReplacement;
      ++in;
      --in_left;
      // Returns the converter to its initial state, so the failed sequence does not affect the
      // bytes after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return replace_invalid_utf8(out);
}

}  // namespace brisel_mcp
