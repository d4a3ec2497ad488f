/*
 * Takes a request through the API in two steps, so that the caller can run the database part on
 * another thread. `start` either answers or hands back the match, which the caller then passes to
 * `finish` with the same request. Both add the cross-origin headers last, whatever the outcome;
 * only a preflight answer leaves early with its own set.
 */
#include "local_api/router.h"

#include "local_api/auth.h"

namespace app_lib::local_api::router {
namespace {

using routes::Response;

bool readable_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

Response method_not_allowed() {
  Response r = routes::empty_response(405);
  r.headers.emplace_back("Allow", "GET,HEAD");
  return r;
}

Response preflight() {
  Response r = routes::empty_response(200);
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Allow-Methods", "*");
  r.headers.emplace_back("Access-Control-Allow-Headers", "*");
  r.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
  return r;
}

}  // namespace

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
  const auto q = target.find('?');
  // Splits at the first "?", so "/a?b=1?c" gives the query "b=1?c".
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

void add_cors_headers(Response& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.headers.emplace_back("Access-Control-Expose-Headers", "*");
  response.headers.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
}

Router::Router(std::shared_ptr<brisel_core::database::Pool> pool, rate_limit::RateLimitSettings limits)
    : pool_(std::move(pool)), limiter_(std::move(limits)) {}

std::variant<Response, routes::RouteMatch> Router::start(const Request& request) {
  if (request.cors_preflight) return preflight();
  auto match = routes::match_route(target_path(request.target));
  Response answer;
  if (!match) {
    answer = routes::empty_response(404);
  } else if (!limiter_.check()) {
    answer = routes::error_response(routes::ApiError::RateLimited);
  } else if (routes::needs_key(match->route)) {
    // The limit is already spent here and `finish` does not count again. The method is left
    // unchecked too, so a POST without a valid key gets 401, not 405.
    return std::move(*match);
  } else if (!readable_method(request.method)) {
    answer = method_not_allowed();
  } else {
    answer = routes::handle(*pool_, *match, target_query(request.target));
  }
  add_cors_headers(answer);
  return answer;
}

Response Router::finish(const Request& request, const routes::RouteMatch& match) {
  Response answer;
  switch (auth::require_api_key(*pool_, request.authorization)) {
    case auth::KeyCheck::Unauthorized:
      answer = routes::error_response(routes::ApiError::Unauthorized);
      break;
    case auth::KeyCheck::DatabaseError:
      answer = routes::error_response(routes::ApiError::Database);
      break;
    case auth::KeyCheck::Pass:
      // HEAD runs the whole handler as well, because the server takes the content length from the
      // body it then leaves out.
      answer = readable_method(request.method) ? routes::handle(*pool_, match, target_query(request.target)) : method_not_allowed();
      break;
  }
  add_cors_headers(answer);
  return answer;
}

}  // namespace app_lib::local_api::router
