// A stand-in for Brisel Cloud on 127.0.0.1: the account endpoints of the service's wire protocol,
// each answering what the test scripted for it (status, headers, body, a delay before the answer)
// or the protocol's plain success answer, and every request recorded in the order it arrived.
//
//   FakeCloud cloud;
//   cloud.reply("GET", "/v1/me", {.status = 503, .body = R"({"code":"capacity"})"});
//   ... point `cloud_url` at cloud.base_url() ...
//   EXPECT_EQ(cloud.requests_to("GET", "/v1/me").size(), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel_core::test_support {

class FakeHttpServer;

class FakeCloud {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    // When set, the body goes out one byte at a time, this far apart.
    std::chrono::milliseconds trickle{0};
  };

  struct Received {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
  };

  // One part of an upload's multipart body as the fake read it.
  struct FormPart {
    std::string name;
    std::string file_name;     // empty when the part has none
    std::string content_type;  // empty when the part has none
    std::uint64_t size = 0;
    std::string content;       // the first kKeptBytes bytes
    std::uint64_t digest = 0;  // FNV-1a of all the bytes, see `digest_of`
  };
  struct Upload {
    Received request;  // method, path and headers; the body is in `parts`
    std::vector<FormPart> parts;
  };
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  static std::uint64_t digest_of(std::string_view bytes, std::uint64_t digest = 14695981039346656037ull);

  // The token the sign-in endpoints hand out and the account GET "/v1/me" reports, unless scripted.
  static constexpr const char* kSessionToken = "fake-session-token";
  static constexpr const char* kEmail = "user@example.com";

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:<port>"; stays the same after `stop`.
  const std::string& base_url() const { return base_url_; }

  // From now on `method` `path` answers `reply`.
  void reply(const std::string& method, const std::string& path, Reply reply);
  // Every request so far, and those to one endpoint.
  std::vector<Received> requests() const;
  std::vector<Received> requests_to(const std::string& method, const std::string& path) const;

  // The uploads to POST "/v1/jobs", read part by part as they arrive (never held whole), in order.
  std::vector<Upload> uploads() const;
  // While held, an upload's answer waits (after its body has been read) until `release_uploads`.
  void hold_uploads();
  void release_uploads();
  // Uploads whose body has been read and whose answer the hold keeps back right now.
  int held_uploads() const { return waiting_.load(); }

  // Stops the service: its address refuses connections from now on.
  void stop();

 private:
  Reply answer_for(const std::string& method, const std::string& path) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::vector<Received> received_;
  std::vector<Upload> uploads_;
  std::atomic<bool> held_{false};
  std::atomic<int> waiting_{0};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<FakeHttpServer> server_;
  std::string base_url_;
};

}  // namespace brisel_core::test_support
