/*
 * Answers HTTP requests from a table keyed by method and path, and records what arrived. The
 * common handler records the request and copies its reply under the mutex, then waits and sends
 * without it. Job uploads pass first through a streaming handler, which notes their parts, may
 * hold them back, and then calls the common one, so an upload appears in both records. Waiting
 * handlers poll the stop flag, which has to be raised before the server is destroyed.
 */
#include "support/fake_cloud.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "support/fake_http_server.h"

namespace brisel_core::test_support {
namespace {

// The success answers of the account endpoints.
std::map<std::pair<std::string, std::string>, FakeCloud::Reply> success_answers() {
  const std::string token = std::string(R"({"token":")") + FakeCloud::kSessionToken + R"("})";
  return {
      {{"POST", "/v1/auth/email/start"}, {.status = 200, .body = "{}"}},
      {{"POST", "/v1/auth/email/verify"}, {.status = 200, .body = token}},
      {{"POST", "/v1/auth/dev"}, {.status = 200, .body = token}},
      {{"POST", "/v1/auth/logout"}, {.status = 204}},
      {{"DELETE", "/v1/accounts/me"}, {.status = 204}},
      {{"POST", "/v1/jobs"}, {.status = 200, .body = R"({"jobId":"job-1"})"}},
      {{"GET", "/v1/me"}, {.status = 200, .body = std::string(R"({"account":{"email":")") + FakeCloud::kEmail + R"("}})"}},
  };
}

bool same_name(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for negative char values. Names of different
  // length compare unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::optional<std::string> FakeCloud::Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

FakeCloud::FakeCloud() : replies_(success_answers()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Received received{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they are not part of what the client sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      received.headers.emplace_back(key, value);
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(received));
      // The reply is a copy, so a long delay or trickle blocks no other request, and scripting a
      // new reply does not change an answer already under way.
      reply = answer_for(req.method, req.path);
    }
    // Waits the delay out, or until the service stops.
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (!stopped_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key, value);
    // With no body only the status and headers go out, as for the 204 of a logout.
    if (reply.body.empty()) return;
    if (reply.trickle == std::chrono::milliseconds(0)) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // The full length is announced at once, then each call sends the single byte at `offset`. The
    // 17 bytes of {"jobId":"job-1"} with a trickle of 10 ms thus take at least 170 ms. The body is
    // captured by value because `reply` is gone by the time httplib calls this.
    res.set_content_provider(reply.body.size(), "application/json",
                             [this, body = reply.body, gap = reply.trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const auto until = std::chrono::steady_clock::now() + gap;
                               while (!stopped_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               // Returning false aborts the transfer, so after a stop the client
                               // gets fewer bytes than announced.
                               return !stopped_ && sink.write(body.data() + offset, 1);
                             });
  };
  // Uploads are read as a stream, so a large recording never sits in the fake's memory.
  auto upload = [this, handle](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    Upload received{{req.method, req.path, {}, {}}, {}};
    for (const auto& [key, value] : req.headers) {
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      received.request.headers.emplace_back(key, value);
    }
    auto keep = [&](const char* data, std::size_t length) {
      if (received.parts.empty()) return true;
      FormPart& part = received.parts.back();
      const std::string_view bytes(data, length);
      part.size += length;
      // Each chunk carries on from the digest so far, so the result does not depend on how the
      // body was split into chunks.
      part.digest = digest_of(bytes, part.digest);
      // Only the room left is filled: with 60000 bytes kept, a chunk of 10000 adds 5536 and
      // reaches the limit of 65536. Size and digest still count the whole chunk.
      if (part.content.size() < kKeptBytes) part.content.append(bytes.substr(0, kKeptBytes - part.content.size()));
      return true;
    };
    if (req.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& header) {
            // The digest starts at the value for no bytes, not at the field's default 0; `keep`
            // builds on it, and an empty part ends with it.
            received.parts.push_back({header.name, header.filename, header.content_type, 0, {}, digest_of({})});
            return true;
          },
          keep);
    } else {
      // Any other body is read to its end and dropped; the upload is then recorded without parts.
      read([&](const char*, std::size_t) { return true; });
    }
    // Counted only once the body is read, so a test that sees the count rise knows the client has
    // finished sending.
    ++waiting_;
    while (held_ && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --waiting_;
    {
      std::lock_guard lock(mutex_);
      // Recorded after the hold, so a held upload is not yet in `uploads`, but before the answer,
      // so a client that has its answer will find it there.
      uploads_.push_back(received);
    }
    handle(req, res);
  };
  server_ = std::make_unique<FakeHttpServer>([&](httplib::Server& s) {
    // The upload route stands apart from the catch-all ones, which take every other path and leave
    // unknown endpoints to the 404 of `answer_for`. The handlers are copied into the server, so
    // they may outlive this constructor's locals.
    s.Post("/v1/jobs", upload);
    s.Get(".*", handle);
    s.Post(".*", handle);
    s.Put(".*", handle);
    s.Delete(".*", handle);
  });
  base_url_ = server_->base_url();
}

FakeCloud::~FakeCloud() { stop(); }

// The caller must hold the mutex; locking it here again would deadlock, as std::mutex is not
// recursive.
FakeCloud::Reply FakeCloud::answer_for(const std::string& method, const std::string& path) const {
  if (auto it = replies_.find({method, path}); it != replies_.end()) return it->second;
  return {.status = 404, .body = R"({"error":"no such endpoint"})"};
}

void FakeCloud::reply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier script as well as the built-in success answer.
  replies_[{method, path}] = std::move(reply);
}

std::vector<FakeCloud::Received> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<FakeCloud::Received> FakeCloud::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> matching;
  for (const auto& r : received_) {
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

std::uint64_t FakeCloud::digest_of(std::string_view bytes, std::uint64_t digest) {
  for (const char c : bytes) {
    // The cast keeps bytes above 127 from being sign-extended into the upper bits; the
    // multiplication wraps modulo 2^64. Digesting "b" from the digest of "a" equals digesting
    // "ab".
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ull;
  }
  return digest;
}

std::vector<FakeCloud::Upload> FakeCloud::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void FakeCloud::hold_uploads() { held_ = true; }
void FakeCloud::release_uploads() { held_ = false; }

void FakeCloud::stop() {
  // The flag goes first: destroying the server joins its thread, and handlers still waiting out a
  // delay or hold would keep that from finishing. A second call finds no server and does nothing.
  stopped_ = true;
  server_.reset();
}

}  // namespace brisel_core::test_support
