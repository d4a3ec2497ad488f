// A language-model service on 127.0.0.1 for the chat call's tests: it records every request it
// receives and answers each with the next scripted reply (the last one repeats). Header only, as
// one test program uses it.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"

namespace brisel_core::llm::test {

// An address on 127.0.0.1 where nothing listens.
std::string unreachable_url();

struct Reply {
  enum class Shape {
    Whole,              // status and body
    Silent,             // never answers
    HeadThenStall,      // status line and part of the body, then nothing more
    HeadThenBreak,      // status line and part of the body, then the connection closes
    RedirectLoop,       // 307 to the same address, again and again
    RedirectElsewhere,  // 307 to another server, which counts what reaches it
  };
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  Shape shape = Shape::Whole;
};

struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as the server read them, minus Host
  std::string body;

  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class FakeProvider {
 public:
  explicit FakeProvider(std::vector<Reply> replies);
  ~FakeProvider();

  std::string base_url() const { return server_->base_url(); }
  std::vector<Received> requests() const;
  // Requests that reached the other server of RedirectElsewhere.
  std::size_t elsewhere_requests() const;
  // Blocks until `n` requests have arrived (or 5 s have passed).
  void wait_for_requests(std::size_t n) const;

 private:
  void answer(const httplib::Request& req, httplib::Response& res);
  void pause_until_stopped() const;

  std::vector<Reply> replies_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Received> requests_;
  bool stopping_ = false;
  std::size_t elsewhere_count_ = 0;
  std::unique_ptr<test_support::FakeHttpServer> elsewhere_;
  std::unique_ptr<test_support::FakeHttpServer> server_;
};

namespace detail {

inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// httplib files the connection's addresses among the headers; they are not part of the request.
inline bool sent_by_client(std::string_view name) {
  for (std::string_view own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT", "Host"}) {
    if (same_name(name, own)) return false;
  }
  return true;
}

}  // namespace detail

inline std::string Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (detail::same_name(n, name)) return v;
  }
  return {};
}

inline bool Received::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return detail::same_name(h.first, name); });
}

inline FakeProvider::FakeProvider(std::vector<Reply> replies) : replies_(std::move(replies)) {
  elsewhere_ = std::make_unique<test_support::FakeHttpServer>([this](httplib::Server& s) {
    s.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++elsewhere_count_;
      }
      res.set_content(R"({"choices":[{"message":{"content":"from elsewhere"}}]})", "application/json");
    });
  });
  server_ = std::make_unique<test_support::FakeHttpServer>([this](httplib::Server& s) {
    s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  });
}

inline FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
  server_.reset();
  elsewhere_.reset();
}

inline std::size_t FakeProvider::elsewhere_requests() const {
  std::lock_guard lock(mutex_);
  return elsewhere_count_;
}

inline std::vector<Received> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

inline void FakeProvider::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
}

inline void FakeProvider::pause_until_stopped() const {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [this] { return stopping_; });
}

inline void FakeProvider::answer(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    Received r{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
    for (const auto& [name, value] : req.headers) {
      if (detail::sent_by_client(name)) r.headers.emplace_back(name, value);
    }
    requests_.push_back(std::move(r));
    reply = replies_.empty() ? Reply{} : replies_[std::min(requests_.size(), replies_.size()) - 1];
  }
  arrived_.notify_all();

  res.status = reply.status;
  switch (reply.shape) {
    case Reply::Shape::Whole:
      res.set_content(reply.body, reply.content_type);
      break;
    case Reply::Shape::Silent:
      pause_until_stopped();
      break;
    case Reply::Shape::HeadThenStall:
    case Reply::Shape::HeadThenBreak: {
      const bool stall = reply.shape == Reply::Shape::HeadThenStall;
      res.set_content_provider(reply.body.size() + 100, reply.content_type,
                               [this, body = reply.body, stall](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 if (stall) pause_until_stopped();
                                 return false;
                               });
      break;
    }
    case Reply::Shape::RedirectLoop:
      res.status = 307;
      res.set_header("Location", req.path);
      break;
    case Reply::Shape::RedirectElsewhere:
      res.status = 307;
      res.set_header("Location", elsewhere_->url(req.path));
      res.set_content(reply.body, reply.content_type);
      break;
  }
}

inline std::string unreachable_url() {
  // The port of a server that has stopped: free, and nothing else on this machine asked for it.
  test_support::FakeHttpServer gone([](httplib::Server&) {});
  return gone.base_url();
}

}  // namespace brisel_core::llm::test
