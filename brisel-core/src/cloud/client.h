// The HTTP side of the Brisel Cloud client: the set-up every client of the service shares (the
// client header), the mapping of failure answers to `CloudError`, and `HttpCloudProcessor`, the
// client of one connection (address and token) that the job work holds.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/processing.h"
#include "http/http_client.h"

namespace brisel_core::cloud::client {

// Performs the upload of a recording; the standard transport streams it over HTTP.
class UploadTransport;

// Told when the service refuses the token of a request (HTTP 401).
class SessionGuard {
 public:
  virtual ~SessionGuard() = default;
  virtual void token_refused() = 0;
};

// "macos/" followed by the client version of the cloud seams.
std::string client_header();

// An HTTP client of the service: every request it sends carries its default headers.
class ServiceClient {
 public:
  ServiceClient(http::ClientOptions options, std::vector<http::Header> default_headers);
  // Sends `request` with the default headers added.
  std::expected<http::Response, http::Error> send(http::Request request) const;
  // The same, handing the body to `on_chunk` as it arrives (see HttpClient::stream).
  std::expected<http::ResponseHead, http::Error> stream(http::Request request, const http::HeadHandler& on_head,
                                                        const http::ChunkHandler& on_chunk,
                                                        const sync::CancelToken* cancel = nullptr) const;

 private:
  http::HttpClient client_;
  std::vector<http::Header> default_headers_;
};

// The settings of a client before it is made.
struct ClientBuilder {
  http::ClientOptions options{};
  std::vector<http::Header> default_headers{};

  ClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  // A limit on the whole request, from connecting until the answer's body has arrived.
  ClientBuilder& request_timeout(std::chrono::milliseconds limit);
  std::shared_ptr<const ServiceClient> build() const;
};

// A builder whose default headers hold `X-Brisel-Client` with `client_header`; when that text
// holds a control character the header is left out. It sets no time limit.
ClientBuilder client_builder();

// The client of a processor: `client_builder` with a 15 s connect limit and no overall limit.
std::shared_ptr<const ServiceClient> build_client();

// A request that got no answer: the service kind with "Could not reach Brisel Cloud: " and the
// HTTP client's description.
processing::CloudError network(const http::Error& error);

// An answer outside 2xx as the error the user sees: 401 sign in, 413 too large, 426 update needed,
// 429 rate limited, 503 with code "capacity" full, anything else the body's "error" or "HTTP <n>".
processing::CloudError fail(const http::Response& answer);

// The client of the service at one address with one token, built for one piece of work and never
// re-pointed. Shared by everything that works on that piece.
class HttpCloudProcessor {
 public:
  // The service at `base_address` (every trailing "/" removed), sending `token` as bearer token,
  // with the standard upload transport and no session guard.
  HttpCloudProcessor(std::string_view base_address, std::string token);
  // The same with `transport` doing the uploads.
  HttpCloudProcessor(std::string_view base_address, std::string token, std::shared_ptr<UploadTransport> transport);

  // This processor with `guard` told of a refused token, replacing any guard it had.
  HttpCloudProcessor with_session_guard(std::shared_ptr<SessionGuard> guard) &&;
  // This processor marked as holding a static token (a shared key) or not.
  HttpCloudProcessor with_static_token(bool is_static) &&;

  const std::string& base_address() const { return base_address_; }
  // A copy of the token, for one request.
  std::string token() const { return token_; }
  bool has_static_token() const { return static_token_; }
  // Null when the standard transport does the uploads.
  const std::shared_ptr<UploadTransport>& transport() const { return transport_; }
  const std::shared_ptr<SessionGuard>& session_guard() const { return guard_; }

  // `fail` of the answer; a 401 also tells the session guard, once.
  processing::CloudError fail(const http::Response& answer) const;

 private:
  std::string base_address_;
  std::shared_ptr<const ServiceClient> client_;
  std::shared_ptr<UploadTransport> transport_;
  // Set at construction and only read afterwards, so copies need no lock.
  std::string token_;
  std::shared_ptr<SessionGuard> guard_;
  bool static_token_ = false;
};

}  // namespace brisel_core::cloud::client
