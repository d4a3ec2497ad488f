/*
 * Turns a path into a route and a route into an answer. `match_route` works on the encoded path
 * and keeps the id raw; the handlers behind `handle` decode that id, parse the page parameters
 * where the route is paged, read through the repositories and write the JSON. Helpers that can
 * fail on client input return the finished 400 answer as their error, so a handler passes it on
 * unchanged. The functions keep no state between calls, so whatever concurrent requests share lies
 * behind the pool.
 */
#include "local_api/routes.h"

#include <charconv>
#include <limits>

#include "database/models/json_writer.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::local_api::routes {
namespace {

namespace db = brisel_core::database;
using db::repositories::meeting::MeetingsRepository;
using db::repositories::summary::SummaryProcessesRepository;

constexpr auto kTarget = "app_lib::local_api::routes";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kMeetingsPrefix = "/api/v1/meetings/";

Response plain_400(std::string text) { return {400, std::string(kPlain), std::move(text), {}}; }

// The cause goes to the log only; the client gets the fixed 500 text.
Response database_error(const db::DbError& error) {
  brisel_core::log::error(kTarget, "Local API database error: {}", error.display());
  return error_response(ApiError::Database);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding shared by path segments and query pairs; `plus_is_space` for the latter.
std::string percent_decode(std::string_view raw, bool plus_is_space) {
  // Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result is never longer
  // than the input, so the reserved size is enough. It yields raw bytes: whether they form UTF-8
  // is for the caller to check.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size and the "%"
    // is copied as it is. "%zz" passes this test but fails the digit check, with the same result.
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus, "%2B", was handled above and so stays a plus even in a query.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// A decimal integer in the signed 64-bit range, with an optional sign.
std::expected<std::int64_t, std::string> parse_integer(std::string_view text) {
  // Both "limit=" and a bare "limit" arrive here as empty text.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  // Removes one sign only: "+-5" leaves "-5", which the digit loop refuses.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  std::int64_t value = 0;
  // Parsed with its sign, so that the smallest value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  // `from_chars` takes a leading minus but no plus, which is why the text was rebuilt: "+5" is
  // parsed as "5", "-5" as "-5".
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
  }
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

// Reads the id segment, or the 400 answer when it does not decode.
std::expected<std::string, Response> path_id(const RouteMatch& match) {
  auto id = decode_path_segment(match.raw_id);
  if (!id) return std::unexpected(plain_400("Invalid URL: " + id.error()));
  return std::move(*id);
}

std::expected<PageParams, Response> query_params(std::string_view query) {
  auto params = parse_page_params(query);
  if (!params) return std::unexpected(plain_400("Failed to deserialize query string: " + params.error()));
  return *params;
}

// A blank id can name no meeting; the repositories refuse it as an error, which is not a
// failure of the database.
bool blank(std::string_view id) { return brisel_core::text::trim_unicode_space(id).empty(); }

Response list_meetings(db::Pool& pool, std::string_view query) {
  auto params = query_params(query);
  // A query that names neither parameter is no error: it gives limit 50 and offset 0.
  if (!params) return params.error();
  auto page = MeetingsRepository::get_meetings_paginated(pool, params->limit, params->offset);
  if (!page) return database_error(page.error());
  std::string out = "{\"meetings\":[";
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (i) out += ',';
    page->items[i].write_json(out);
  }
  out += "],\"total\":" + std::to_string(page->total) + "}";
  return json_response(std::move(out));
}

Response get_meeting(db::Pool& pool, const RouteMatch& match) {
  auto id = path_id(match);
  if (!id) return id.error();
  if (blank(*id)) return error_response(ApiError::NotFound);
  auto meeting = MeetingsRepository::get_meeting_metadata(pool, *id);
  // The result has two layers: the outer one fails when the read fails (500), the inner one is
  // empty when there is no such meeting (404). The outer must be tested first, since the inner
  // exists only on success.
  if (!meeting) return database_error(meeting.error());
  if (!*meeting) return error_response(ApiError::NotFound);
  return json_response((*meeting)->to_json());
}

Response get_meeting_summary(db::Pool& pool, const RouteMatch& match) {
  auto id = path_id(match);
  if (!id) return id.error();
  auto summary = SummaryProcessesRepository::get_summary_data(pool, *id);
  if (!summary) return database_error(summary.error());
  if (!*summary) return error_response(ApiError::NotFound);
  return json_response((*summary)->to_json());
}

Response get_meeting_transcript(db::Pool& pool, const RouteMatch& match, std::string_view query) {
  // The path's fault is the one reported when both are bad.
  auto id = path_id(match);
  if (!id) return id.error();
  auto params = query_params(query);
  if (!params) return params.error();
  if (blank(*id)) return error_response(ApiError::NotFound);
  // Looks the meeting up before its transcripts, so that an unknown id is answered 404 without
  // asking for a page.
  auto meeting = MeetingsRepository::get_meeting_metadata(pool, *id);
  if (!meeting) return database_error(meeting.error());
  if (!*meeting) return error_response(ApiError::NotFound);
  auto page = MeetingsRepository::get_meeting_transcripts_paginated(pool, *id, params->limit, params->offset);
  if (!page) return database_error(page.error());
  std::string out = "{\"transcripts\":[";
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (i) out += ',';
    page->items[i].write_json(out);
  }
  out += "],\"total\":" + std::to_string(page->total) + "}";
  return json_response(std::move(out));
}

}  // namespace

Response error_response(ApiError kind) {
  switch (kind) {
    case ApiError::Unauthorized:
      return {401, std::string(kJson), R"({"error":"Missing or invalid API key"})", {}};
    case ApiError::NotFound:
      return {404, std::string(kJson), R"({"error":"Not found"})", {}};
    case ApiError::RateLimited:
      return {429, std::string(kJson), R"({"error":"Rate limit exceeded"})", {}};
    case ApiError::Database:
      break;
  }
  // The database kind leaves the switch and ends here, as would a value outside the enum.
  return {500, std::string(kJson), R"({"error":"Internal server error"})", {}};
}

Response json_response(std::string body) { return {200, std::string(kJson), std::move(body), {}}; }

Response empty_response(unsigned status) { return {status, {}, {}, {}}; }

std::optional<RouteMatch> match_route(std::string_view path) {
  if (path == "/api/v1/health") return RouteMatch{Route::Health, {}};
  if (path == "/api/v1/meetings") return RouteMatch{Route::Meetings, {}};
  // The prefix ends in a slash, so "/api/v1/meetingsx" stops here and the remainder starts
  // directly with the id.
  if (!path.starts_with(kMeetingsPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kMeetingsPrefix.size());
  const auto slash = rest.find('/');
  // Without a slash, `find` gives npos and the id is the whole remainder. The split is made on the
  // encoded text: in "a%2Fb/summary" the id is "a%2Fb", so an escaped slash stays within the id.
  const std::string_view id = rest.substr(0, slash);
  if (id.empty()) return std::nullopt;
  if (slash == std::string_view::npos) return RouteMatch{Route::Meeting, std::string(id)};
  // The tail keeps its slash and must match in full, so "/summary/" and "/summary/x" name no
  // route.
  const std::string_view tail = rest.substr(slash);
  if (tail == "/summary") return RouteMatch{Route::Summary, std::string(id)};
  if (tail == "/transcript") return RouteMatch{Route::Transcript, std::string(id)};
  return std::nullopt;
}

bool needs_key(Route route) { return route != Route::Health; }

std::expected<PageParams, std::string> parse_page_params(std::string_view query) {
  PageParams params;
  bool seen_limit = false;
  bool seen_offset = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before any `continue` below; otherwise a skipped pair would be read again without
    // end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Names are compared after decoding, so "l%69mit=5" sets the limit, and counts as a duplicate
    // next to a plain "limit".
    const std::string key = percent_decode(pair.substr(0, eq), true);
    // Splits at the first "=": "limit=5=6" has the value "5=6", which is then refused as a number.
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    const bool is_limit = key == "limit";
    if (!is_limit && key != "offset") continue;
    bool& seen = is_limit ? seen_limit : seen_offset;
    // Tested before the value is parsed, so "limit=1&limit=x" reports the duplicate and not the
    // bad digit. The first fault found ends the parse.
    if (seen) return std::unexpected("duplicate field `" + key + "`");
    seen = true;
    auto number = parse_integer(value);
    if (!number) return std::unexpected(number.error());
    (is_limit ? params.limit : params.offset) = *number;
  }
  return params;
}

std::expected<std::string, std::string> decode_path_segment(std::string_view raw) {
  // A plus is an ordinary character in a path, hence `false`. The UTF-8 check has to follow the
  // decoding: "%FF" is plain ASCII before it and an invalid byte after.
  std::string decoded = percent_decode(raw, false);
  if (!brisel_core::text::is_valid_utf8(decoded)) return std::unexpected(std::string("invalid utf-8 sequence in the path segment"));
  return decoded;
}

Response handle(db::Pool& pool, const RouteMatch& match, std::string_view query) {
  // Checks neither key, limit nor method; the router does that before it calls. The query is
  // passed only to the two paged routes, so on the others even a malformed "limit" is ignored.
  switch (match.route) {
    case Route::Health:
      return json_response(R"({"status":"ok"})");
    case Route::Meetings:
      return list_meetings(pool, query);
    case Route::Meeting:
      return get_meeting(pool, match);
    case Route::Summary:
      return get_meeting_summary(pool, match);
    case Route::Transcript:
      return get_meeting_transcript(pool, match, query);
  }
  return error_response(ApiError::NotFound);
}

}  // namespace app_lib::local_api::routes
