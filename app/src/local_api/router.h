// The local API's request path inside the time-out, in a fixed order: cross-origin handling
// (preflight requests end here), route matching (unmatched paths end with 404 and meet neither
// the limit nor the key check), the rate limit, the key check on the meeting routes, the method
// (405 only after the route's limit and key check), then the handler. HEAD is answered like GET;
// the server leaves out the body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "database/pool.h"
#include "local_api/rate_limit.h"
#include "local_api/routes.h"

namespace app_lib::local_api::router {

// What the path of a request needs of one request.
struct Request {
  std::string method;  // as sent, case-sensitive
  std::string target;  // path and query, as sent
  std::optional<std::string> authorization;  // the first "Authorization" value
  bool cors_preflight = false;  // OPTIONS with "Access-Control-Request-Method"
};

class Router {
 public:
  // A fresh rate-limit window starts with each router, that is with each server start.
  Router(std::shared_ptr<brisel_core::database::Pool> pool, rate_limit::RateLimitSettings limits);

  // The steps that never wait: preflight, matching, the limit, and the health route, which reads
  // nothing. Either the answer, or the matched route whose rest (`finish`) reads the database.
  std::variant<routes::Response, routes::RouteMatch> start(const Request& request);

  // The steps that read the database: the key check, the method, the handler.
  routes::Response finish(const Request& request, const routes::RouteMatch& match);

 private:
  std::shared_ptr<brisel_core::database::Pool> pool_;
  rate_limit::RateLimiterState limiter_;
};

// The path of a target, without its query; and the query, without its "?".
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

// Adds the cross-origin headers every answer past the time-out carries (any origin, all
// response headers exposed).
void add_cors_headers(routes::Response& response);

}  // namespace app_lib::local_api::router
