// A stand-in for Brisel Cloud's model endpoints on 127.0.0.1: GET "/v1/models/tolmar" answers a
// model list made from the files it holds (or a scripted answer), and GET
// "/v1/models/tolmar/files/<name>" serves a file, honouring "Range: bytes=N-" with 206 unless told
// otherwise. A file's answers can be made to misbehave: a status instead of the file, the range
// ignored, the body ending early, stalling, or held until the test releases it.
//
//   FakeModelService service;
//   service.set_file("config.json", "{}");
//   service.fault("config.json", {.stall_after = 10});
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel_core::test_support {

class FakeHttpServer;

class FakeModelService {
 public:
  // How the answers for one file misbehave until the fault is cleared.
  struct Fault {
    int status = 0;  // when set, answered with `body` instead of the file
    std::string body{};
    bool ignore_range = false;                 // 200 with the whole file even when a range is asked
    std::optional<std::size_t> end_after{};    // the body ends normally after this many bytes
    std::optional<std::size_t> stall_after{};  // after this many bytes nothing more is sent
    std::optional<std::size_t> hold_after{};   // after this many bytes the body waits for `release`, then goes on
  };
  struct Request {
    std::string path;
    std::optional<std::string> range;  // the "Range" header, when sent
  };

  FakeModelService();
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  const std::string& base_url() const { return base_url_; }

  // Holds `content` under `name` and lists it with its size and digest.
  void set_file(const std::string& name, std::string content);
  const std::string& file(const std::string& name) const;
  // The model list made from the held files: {"model": "tolmar-v5-tiny", "files": [...]}.
  nlohmann::json listing() const;
  // From now on the model list answers `status` with `body`; nothing: the made listing again.
  void script_manifest(std::optional<std::pair<int, std::string>> answer);
  void fault(const std::string& name, Fault fault);
  void clear_faults();

  std::vector<Request> requests() const;
  std::vector<Request> file_requests() const;
  // Waits (up to 30 s) until `count` bodies in all have reached their hold; true when they have.
  bool wait_until_held(std::size_t count = 1);
  // Lets the bodies waiting at their hold go on.
  void release();

 private:
  // Counts a hold and waits for the next release; false when the service closes instead.
  bool wait_for_release();

  mutable std::mutex mutex_;
  std::condition_variable held_changed_;
  // Shared with the answers being sent, so a large file is never copied per request.
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::vector<std::string> order_;
  std::map<std::string, Fault> faults_;
  std::optional<std::pair<int, std::string>> manifest_;
  std::vector<Request> requests_;
  std::size_t holds_ = 0;     // bodies that reached their hold
  std::uint64_t releases_ = 0;
  bool closing_ = false;
  std::unique_ptr<FakeHttpServer> server_;
  std::string base_url_;
};

}  // namespace brisel_core::test_support
