// The HTTP side of the Brisel Cloud client: the set-up every client of the service shares (the
// client header), the mapping of failure answers to `CloudError`, and `HttpCloudProcessor`, the
// client of one connection (address and token) that the job work holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/processing.h"
#include "http/http_client.h"
#include "sync/clock.h"

namespace brisel_core::cloud::client {

// Told (bytes sent so far, bytes in total) while a recording goes up.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Performs the upload of a recording; the standard transport streams it over HTTP. Blocks until
// the service has answered.
class UploadTransport {
 public:
  virtual ~UploadTransport() = default;
  // POST "/v1/jobs" at `base_address` with `token` as bearer token. Never tells a session guard.
  // A cancelled `cancel` closes the connection and gives the cancelled error.
  virtual std::expected<JobHandle, processing::CloudError> upload(std::string_view base_address, const std::string& token,
                                                                  const std::filesystem::path& audio, const JobRequest& request,
                                                                  const UploadProgress& progress, const sync::CancelToken* cancel = nullptr) = 0;
};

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
  std::expected<http::Response, http::Error> send(http::Request request, const sync::CancelToken* cancel = nullptr) const;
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

// The client of uploads: `client_builder` with a 15 s connect limit and no other, so that a slow
// upload or a long-running answer is never cut off.
std::shared_ptr<const ServiceClient> build_client();

// The bounds of a processor's small requests (status, result, delete, token check), which a
// service that holds them must not hold for ever: the 15 s connect limit, the answer's head within
// 30 s, at least 64 KiB of its body in any 60 s, and the whole as a download of the largest
// answer taken (http::download_options).
http::ClientOptions request_options();

// The id the token check asks for; it names no job.
inline constexpr std::string_view kTokenCheckJobId = "00000000-0000-4000-8000-000000000000";

// A request that got no answer: the service kind with "Could not reach Brisel Cloud: " and the
// HTTP client's description; the cancelled error when a cancel token ended it.
processing::CloudError network(const http::Error& error);

// An answer outside 2xx as the error the user sees: 401 sign in, 413 too large, 426 update needed,
// 429 rate limited, 503 with code "capacity" full, anything else the body's "error" or "HTTP <n>".
processing::CloudError fail(const http::Response& answer);

// The standard transport: the recording streamed from its file as the "audio" part of a multipart
// form (4,096 bytes at a time, its length given up front), after the "metadata" part. Progress is
// reported from the uploading thread: (0, total) at once, then every 500 ms of `clock`, and
// (total, total) when the service accepts the upload; never from inside the body's reader.
class HttpUploadTransport final : public UploadTransport {
 public:
  explicit HttpUploadTransport(std::shared_ptr<sync::Clock> clock = nullptr);
  std::expected<JobHandle, processing::CloudError> upload(std::string_view base_address, const std::string& token,
                                                          const std::filesystem::path& audio, const JobRequest& request,
                                                          const UploadProgress& progress, const sync::CancelToken* cancel = nullptr) override;

 private:
  std::shared_ptr<const ServiceClient> client_;
  std::shared_ptr<sync::Clock> clock_;
};

// The client of the service at one address with one token, built for one piece of work and never
// re-pointed. Shared by everything that works on that piece.
class HttpCloudProcessor final : public processing::CloudProcessor {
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
  // This processor with its small requests bounded by `options` (tests shorten request_options).
  HttpCloudProcessor with_request_options(http::ClientOptions options) &&;

  const std::string& base_address() const { return base_address_; }
  // A copy of the token, for one request.
  std::string token() const { return token_; }
  bool has_static_token() const { return static_token_; }
  // Null when the standard transport does the uploads.
  const std::shared_ptr<UploadTransport>& transport() const { return transport_; }
  const std::shared_ptr<SessionGuard>& session_guard() const { return guard_; }

  // `fail` of the answer; a 401 also tells the session guard, once.
  processing::CloudError fail(const http::Response& answer) const;

  // The token check, then the upload through the transport; a refused upload token tells the
  // session guard once.
  std::expected<JobHandle, processing::CloudError> submit(const std::filesystem::path& audio, const JobRequest& request,
                                                          const sync::CancelToken* cancel = nullptr) const override;
  std::expected<JobHandle, processing::CloudError> submit_with_progress(const std::filesystem::path& audio, const JobRequest& request,
                                                                        const UploadProgress& progress,
                                                                        const sync::CancelToken* cancel = nullptr) const;
  std::expected<JobStatus, processing::CloudError> status(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;
  std::expected<JobResult, processing::CloudError> result(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;
  // A 2xx or 404 answer is the confirmation, whatever follows it.
  std::expected<void, processing::CloudError> delete_job(std::string_view job_id, const sync::CancelToken* cancel = nullptr) const override;
  // Asks for a job that cannot exist: only a 401 (sign in) or a 426 (update) stops an upload.
  std::expected<void, processing::CloudError> check_token(const sync::CancelToken* cancel = nullptr) const;
  // `request` with the bearer token added.
  http::Request authed(http::Request request) const;

 private:
  std::string base_address_;
  std::shared_ptr<const ServiceClient> client_;  // the small requests' (request_options)
  std::shared_ptr<UploadTransport> transport_;
  // Set at construction and only read afterwards, so copies need no lock.
  std::string token_;
  std::shared_ptr<SessionGuard> guard_;
  bool static_token_ = false;
};

}  // namespace brisel_core::cloud::client
