/*
 * Serves a model list and the files it names, with faults the test sets per file. A file request
 * copies its fault and shares the file's content under the mutex, then sends the body in chunks
 * without it, cutting, stalling or holding it as the fault says. Held bodies and the test meet
 * through one condition variable: a body counts its hold and waits, the test waits for that count
 * and then releases. Closing wakes the waiting bodies before the server is destroyed.
 */
#include "support/fake_model_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "crypto/random.h"
#include "support/fake_http_server.h"

namespace brisel_core::test_support {

namespace {

// The start of "bytes=N-"; nothing for any other form.
std::optional<std::size_t> range_start(const std::string& header) {
  if (!header.starts_with("bytes=") || !header.ends_with("-")) return std::nullopt;
  try {
    // The 7 is the prefix of 6 characters plus the final dash: "bytes=100-" has 10, so 3 are
    // taken, giving 100. "bytes=-" leaves an empty text, which throws and so counts as no range,
    // as does a number too large.
    return static_cast<std::size_t>(std::stoull(header.substr(6, header.size() - 7)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

FakeModelService::FakeModelService() {
  auto manifest = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::pair<int, std::string>> scripted;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, std::nullopt});
      scripted = manifest_;
    }
    if (scripted) {
      res.status = scripted->first;
      res.set_content(scripted->second, "application/json");
      return;
    }
    // `listing` locks the mutex itself, so it may only be called after the block above has let it
    // go.
    res.set_content(listing().dump(), "application/json");
  };
  auto file = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    std::shared_ptr<const std::string> body;
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, range});
      if (auto it = faults_.find(name); it != faults_.end()) fault = it->second;
      auto it = files_.find(name);
      // A scripted status wins even for a name that is not held. Without one the 404 makes the
      // handler return below, so `body` is never null after that.
      if (it == files_.end() && fault.status == 0) fault.status = 404;
      if (it != files_.end()) body = it->second;
    }
    if (fault.status != 0) {
      res.status = fault.status;
      res.set_content(fault.body, "application/json");
      return;
    }
    std::size_t from = 0;
    res.status = 200;
    if (range && !fault.ignore_range) {
      // For a file of 10 bytes, "bytes=4-" answers 206 with "bytes 4-9/10" and the last 6 bytes. A
      // start at or past the end is ignored, and the whole file goes out with 200.
      if (auto start = range_start(*range); start && *start < body->size()) {
        from = *start;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body->size() - 1) + "/" + std::to_string(body->size()));
      }
    }
    // Sent chunked, so this fake alone decides which bytes go out and where the body ends.
    const std::string_view whole(*body);
    // `rest` points into the string that `body` shares, so capturing `body` keeps it valid even if
    // `set_file` replaces the file meanwhile. `sent` counts from the start of the range, and so do
    // the fault's limits.
    res.set_chunked_content_provider("application/octet-stream", [this, body, rest = whole.substr(from), fault, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
      std::size_t limit = rest.size();
      for (auto cut : {fault.end_after, fault.stall_after, fault.hold_after}) {
        // The smallest limit set applies; one beyond the end of the body cuts nothing.
        if (cut) limit = std::min(limit, *cut);
      }
      while (sent < limit) {
        const std::size_t n = std::min<std::size_t>(limit - sent, 1 << 20);
        if (!sink.write(rest.data() + sent, n)) return false;
        sent += n;
      }
      if (fault.stall_after) {
        std::unique_lock lock(mutex_);
        // A release wakes this wait too, but only closing or the 60 seconds end it. The false then
        // breaks the body off without its final chunk, so the client sees it as incomplete.
        held_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closing_; });
        return false;
      }
      if (fault.hold_after) {
        if (!wait_for_release()) return false;
        while (sent < rest.size()) {
          const std::size_t n = std::min<std::size_t>(rest.size() - sent, 1 << 20);
          if (!sink.write(rest.data() + sent, n)) return false;
          sent += n;
        }
      }
      // Sends the final chunk, so a body cut by `end_after` still looks complete to the HTTP
      // client.
      sink.done();
      return true;
    });
  };
  server_ = std::make_unique<FakeHttpServer>([&](httplib::Server& s) {
    s.Get("/v1/models/tolmar", manifest);
    s.Get(R"(/v1/models/tolmar/files/(.+))", file);
  });
  base_url_ = server_->base_url();
}

FakeModelService::~FakeModelService() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a body that has just checked the flag and is about to wait cannot
    // miss the wake-up.
    closing_ = true;
  }
  held_changed_.notify_all();
  server_.reset();
}

bool FakeModelService::wait_for_release() {
  std::unique_lock lock(mutex_);
  // Any change from the count seen on arrival ends the wait: a body arriving at 2 goes on at 3. An
  // earlier release therefore never lets a later hold through.
  const auto seen = releases_;
  ++holds_;
  held_changed_.notify_all();
  held_changed_.wait(lock, [&] { return releases_ != seen || closing_; });
  return !closing_;
}

void FakeModelService::set_file(const std::string& name, std::string content) {
  std::lock_guard lock(mutex_);
  if (!files_.contains(name)) order_.push_back(name);
  // A new string is made instead of changing the old one, which answers under way may still be
  // sending. A replaced file keeps its place in the list.
  files_[name] = std::make_shared<const std::string>(std::move(content));
}

const std::string& FakeModelService::file(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for an unknown name. The reference should not be kept across a
  // `set_file` of the same name, which may free the string.
  return *files_.at(name);
}

nlohmann::json FakeModelService::listing() const {
  std::lock_guard lock(mutex_);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& name : order_) {
    const std::string& content = *files_.at(name);
    files.push_back({{"name", name}, {"bytes", content.size()}, {"sha256", crypto::sha256_hex(content)}});
  }
  return {{"model", "tolmar-v5-tiny"}, {"files", files}};
}

void FakeModelService::script_manifest(std::optional<std::pair<int, std::string>> answer) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(answer);
}

void FakeModelService::fault(const std::string& name, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[name] = std::move(fault);
}

void FakeModelService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FakeModelService::Request> FakeModelService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeModelService::Request> FakeModelService::file_requests() const {
  std::vector<Request> out;
  // Takes no lock here, since `requests` does and hands back a copy.
  for (auto& r : requests()) {
    if (r.path.starts_with("/v1/models/tolmar/files/")) out.push_back(r);
  }
  return out;
}

bool FakeModelService::wait_until_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count never goes down: after one hold has been released, waiting for the next one needs a
  // count of 2.
  return held_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holds_ >= count; });
}

void FakeModelService::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  held_changed_.notify_all();
}

}  // namespace brisel_core::test_support
