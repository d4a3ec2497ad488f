// The five read-only routes of the local HTTP API and the answers they share: which route a path
// names, the page parameters of the two paged routes, and the handlers, which only read the
// database. Nothing here knows about sockets; the server carries these answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace app_lib::local_api::routes {

// The one error answer of every route: a fixed status and a fixed text.
enum class ApiError { Unauthorized, NotFound, RateLimited, Database };

// An answer before it meets the wire. An empty content type sends none.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// {"error":"<text>"} as application/json with the kind's status.
Response error_response(ApiError kind);
// 200 with `body` as application/json.
Response json_response(std::string body);
// A status with an empty body and no content type (404 of an unmatched path, 408).
Response empty_response(unsigned status);

enum class Route { Health, Meetings, Meeting, Summary, Transcript };

struct RouteMatch {
  Route route;
  std::string raw_id;  // the ":id" segment as it arrived, still percent-encoded
};

// The route a request path (without its query) names, or nothing. ":id" is one non-empty
// segment, so "/api/v1/meetings/" names no route.
std::optional<RouteMatch> match_route(std::string_view path);

// Every route but the health route needs the key.
bool needs_key(Route route);

// "limit" and "offset" of the two paged routes.
struct PageParams {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// Reads the form-encoded query: "limit" and "offset" (exact names) must each appear at most once
// and hold a decimal integer in the signed 64-bit range; other keys are ignored. The error is
// the parser's reason.
std::expected<PageParams, std::string> parse_page_params(std::string_view query);

// The percent-decoded segment; the error when the decoded bytes are not UTF-8. A "%" that does
// not start an escape is kept as it is.
std::expected<std::string, std::string> decode_path_segment(std::string_view raw);

// Runs the route's handler: the health answer, or the database reads of the meeting routes.
// Database causes are logged, never sent.
Response handle(brisel_core::database::Pool& pool, const RouteMatch& match, std::string_view query);

}  // namespace app_lib::local_api::routes
