// The one HTTP client every outside service is reached through (libcurl underneath). Callers keep
// their service's base address as a setting or constructor parameter and join paths to it with
// join_url, so tests point them at fake servers on 127.0.0.1.
//
// TLS is verified (peer and host name, TLS 1.2 or later). The client decides every redirect hop
// itself: only 301, 302, 303, 307 and 308 with a Location are followed (any other 3xx is an
// answer like any other), never from https down to http. Within one origin (the same scheme, host
// and port, or an http to https upgrade of the same host from the default port to the default
// port or on the same port) a redirect keeps its headers and body (but a 303, and a 301 or 302 of
// a POST that is not a delivery, go on as a GET without it); a hop to another origin is taken
// only when the request allows it and has no body, and carries no credential header there. A
// chain that comes back to an address it went through, that sends a body on more than three
// hops, or that runs past ten hops fails (`endless_redirects`). Every transfer ends
// when no byte has arrived for `no_data_timeout`, so a stalled connection fails instead of hanging
// (interim answers are no bytes), and when the whole request has taken `total_timeout`, so a
// server that sends a byte now and then cannot hold it either; a download also ends when its head
// or its body comes too slowly (`head_timeout`, `min_rate_bytes`). A cancelled token ends it
// within moments.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/cancel_token.h"

namespace brisel_core::http {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body: its content held in `data`, or, when `reader` is set,
// read piece by piece as the body goes out, so a large file is never held in memory.
struct FormPart {
  std::string name;
  std::string data{};
  // Fills `buffer` (at most `size` bytes, never more than 4,096) with the next bytes of the
  // content and gives how many; 0 at the end. An error ends the transfer with that text.
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)> reader{};
  // The content's length when `reader` gives it; the body's length is then known up front.
  std::uint64_t size = 0;
  std::optional<std::string> file_name{};
  std::optional<std::string> content_type{};
};

struct ResponseHead;

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  // Sent as is when not empty (or when the method is POST, PUT or PATCH).
  std::string body{};
  // When not empty, the body is this form in order (and `body` is not sent), with a Content-Length.
  // A redirect that would send it again fails the transfer, since a part being read cannot rewind.
  std::vector<FormPart> form{};
  // Whether a redirect to another origin is followed. Off unless the request carries nothing of
  // the user's: a transcript or a recording goes to the host it was meant for and never on to
  // wherever that host points. Files fetched from a service that hands them out from elsewhere
  // (the model downloads) turn it on. Even then only a request without a body (GET or HEAD) leaves
  // its origin, and it leaves without its credential headers (is_credential_header, and the names
  // in `credential_headers`); once dropped they stay dropped for the rest of the chain. Within
  // one origin every header goes along. A redirect that is not followed is the response, its body
  // left unread.
  bool redirect_to_other_hosts = false;
  // Names of further headers that carry a credential of the caller's (compared without regard to
  // letter case): dropped on a hop to another origin like the ones is_credential_header names.
  std::vector<std::string> credential_headers{};
  // The request is a delivery: it has succeeded only when its body arrived. A 301 or 302 then
  // never turns it into a GET without the body, as it does a browser's form: within the origin it
  // is sent again whole, as a 307 or 308 is. (A 303 still asks for a GET: the receiver took the
  // body and points to its answer.)
  bool delivers_body = false;
  // Told the head of each redirect the client follows, before it follows it: a host may say there
  // what the address it points to holds.
  std::function<void(const ResponseHead&)> on_redirect{};
};

// The status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers{};
  // From Content-Length; absent when the response gives none.
  std::optional<std::uint64_t> content_length{};
  // For a redirect that was not followed (to another origin, or down from https): where its
  // Location points, read against the address that answered; empty otherwise.
  std::string redirected_to{};

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Response : ResponseHead {
  std::string body{};
};

enum class ErrorKind {
  Cancelled,     // the token was cancelled
  TimedOut,      // no data for the no-data time-out, the whole request took its limit, or the connection could not be made in time
  Transport,     // the request could not be sent or the connection broke
  TooLarge,      // a whole-body response passed `max_body_bytes`
  Stopped,       // a stream handler asked to stop
  InvalidRequest,
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
  // Whether the response head had arrived when the transfer ended.
  bool head_received = false;
  // A TimedOut that is the no-data limit, not the whole-request or connect limit.
  bool no_data = false;
  // A Transport failure that never reached the server: refused, unreachable or not resolved.
  bool not_connected = false;
  // The redirects went round in a loop, or on past their bound: sent again, the request would go
  // the same way, so it is not worth a retry.
  bool endless_redirects = false;
};

struct ClientOptions {
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{30'000};
  // The longest wait for the next byte, from the request's start on; interim (1xx) answers are
  // not data. Zero waits forever.
  std::chrono::milliseconds no_data_timeout{60'000};
  // The longest wait, from the request's start (and each redirect's), for the final response's
  // head; interim (1xx) answers do not count. Zero: no limit of its own.
  std::chrono::milliseconds head_timeout{0};
  // The slowest body taken: fewer than `min_rate_bytes` in any `min_rate_window` after the head
  // ends the transfer, so that a byte now and then cannot hold it. Zero bytes: no minimum.
  std::uint64_t min_rate_bytes = 0;
  std::chrono::milliseconds min_rate_window{60'000};
  // The longest the whole request may take, from its start to the reply's last byte. Every client
  // has one; a flow that rightly runs longer (an upload, a writer's answer, a large download) sets
  // its own, zero only where nothing else may bound it.
  std::chrono::milliseconds total_timeout{120'000};
  // The largest body `send` keeps in memory.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  // Whether requests of this client instance share their open connections (and TLS sessions), so
  // repeated requests to one receiver reuse them. Off: each request opens a fresh connection.
  bool reuse_connections = false;
};

// The slowest line a download's whole-request bound allows for: 16 KiB/s, a 128 kbit/s line.
inline constexpr std::uint64_t kSlowestLineBytesPerSecond = 16 * 1024;

// `options` with the time bounds of a download of at most `max_bytes`. What ends a host that holds
// the transfer is the final head within 30 s and at least 64 KiB of body in any 60 s; the whole
// request is bounded too, by the time `max_bytes` takes at kSlowestLineBytesPerSecond (a minute
// at least), so that no honest line is cut while a host still cannot hold it for years.
ClientOptions download_options(std::uint64_t max_bytes, ClientOptions options = {});

// Called with the final response's head before any of its body; false stops the transfer.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the body in order; false stops the transfer.
using ChunkHandler = std::function<bool(std::string_view)>;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole body into memory. Any status is a response; only a
  // transfer that did not complete is an error.
  std::expected<Response, Error> send(const Request& request, const sync::CancelToken* cancel = nullptr) const;

  // Sends the request and hands the body to `on_chunk` as it arrives, without keeping it. Runs on
  // the calling thread, which it blocks until the transfer ends; returns the head.
  std::expected<ResponseHead, Error> stream(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk,
                                            const sync::CancelToken* cancel = nullptr) const;

 private:
  ClientOptions options_;
  // The connection cache the requests share when `reuse_connections` is on; null otherwise.
 public:
  struct SharedConnections;

 private:
  std::shared_ptr<SharedConnections> shared_;
};

// Whether a header of this name carries a credential: Authorization, Proxy-Authorization, Cookie,
// or a name that holds "key", "token", "secret" or "auth" in any letter case (x-api-key,
// X-Auth-Token, ...).
bool is_credential_header(std::string_view name);

// Where a redirect from `from` with this Location leads: the address (a relative Location read
// against `from`), and whether it stays in the origin of `from` (the same scheme, host and port, or
// an http to https upgrade of the same host from port 80 to 443 or on the same port). None when
// the Location cannot be read, names a scheme other than http and https, or takes an https
// address down to http.
struct RedirectHop {
  std::string url;
  bool same_origin = false;
};
std::optional<RedirectHop> redirect_hop(const std::string& from, const std::string& location);

// For a delivery answered by a redirect it did not follow: "The address redirects to <where>; use
// that address". None for any other response.
std::optional<std::string> redirect_not_followed(const ResponseHead& head);

// `base` and `path` joined by exactly one slash.
std::string join_url(std::string_view base, std::string_view path);

// The standard reason phrase of a status ("Not Found" for 404); empty for a number without one.
std::string_view reason_phrase(int status);

// "404 Not Found"; "<number> <unknown status code>" for a number without a standard phrase.
std::string status_text(int status);

}  // namespace brisel_core::http
