#include "local_api/server.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "local_api/router.h"
#include "log/log.h"
#include "platform/loopback_socket.h"
#include "sync/clock.h"

namespace app_lib::local_api::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Executor = asio::strand<asio::io_context::executor_type>;

constexpr auto kTarget = "app_lib::local_api::server";
// A request is a head and, rarely, a small body; anything larger is not one of ours.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// After the drain time, closed connections finish within this; it only guards a stuck loop.
constexpr std::chrono::seconds kCloseGrace{2};
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Errors of accept that pass: too many open files, a connection reset before it was taken.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec == asio::error::try_again || ec == asio::error::interrupted;
}

class Session;

}  // namespace

struct LocalApiServer::Impl : std::enable_shared_from_this<LocalApiServer::Impl> {
  Impl(std::shared_ptr<brisel_core::database::Pool> pool, BlockingSpawn spawn, ServerOptions opts)
      : options(std::move(opts)),
        clock(options.clock ? options.clock : brisel_core::sync::system_clock()),
        blocking(std::move(spawn)),
        router(std::move(pool), options.rate_limit),
        work(asio::make_work_guard(io)),
        accept_strand(asio::make_strand(io)),
        acceptor(accept_strand),
        retry_timer(accept_strand) {}

  std::expected<void, std::string> bind(std::uint16_t requested);
  void run_threads();
  void do_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  void fail(const std::string& reason);
  void log_stopped();
  void shutdown();
  void session_ended(Session* session);
  std::shared_ptr<Session> take_one_to_close();
  // Increases with every call: which connection began waiting, or began its request head, first.
  std::uint64_t next_order() { return ++order; }
  bool stopping_now();
  // Runs `task` on the blocking pool, at most `max_concurrent_reads` at a time; the rest wait
  // their turn here rather than each holding a thread of the pool.
  void submit(std::move_only_function<void()> task);
  void run_queued(std::move_only_function<void()> task);
  // Queues `fn` on a connection's strand, unless the loop is already winding down.
  template <typename E, typename F>
  void post_if_alive(const E& executor, F&& fn) {
    std::lock_guard lock(mutex);
    if (alive) asio::post(executor, std::forward<F>(fn));
  }

  const ServerOptions options;
  const std::shared_ptr<brisel_core::sync::Clock> clock;
  const BlockingSpawn blocking;
  router::Router router;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Executor accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopped_logged{false};
  std::atomic<std::uint64_t> order{0};

  std::mutex queue_mutex;
  std::deque<std::move_only_function<void()>> queued;
  unsigned reading = 0;

  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;
  bool alive = true;
  bool shut = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The server outlives every connection's socket: it is released last.
  Session(std::shared_ptr<LocalApiServer::Impl> impl, tcp::socket socket)
      : impl_(std::move(impl)), stream_(std::move(socket)) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void run() {
    asio::dispatch(executor(), [self = shared_from_this()] { self->read_next(); });
  }

  // When this connection began waiting for the first byte of its next request, or 0 while it is
  // not waiting (in the server's order of such moments).
  std::uint64_t waiting_since() const { return waiting_since_.load(); }
  // When the head of its request began to arrive, or 0 unless it is still arriving.
  std::uint64_t head_since() const { return head_since_.load(); }

  // Shutdown: an idle connection closes now; one with a request in progress after its answer.
  void stop() {
    close_after_ = true;
    if (phase_ == Phase::Reading) finish();
  }

  void force_close() { finish(); }

 private:
  enum class Phase { Reading, Handling, Writing, Closed };

  void read_next() {
    if (phase_ == Phase::Closed) return;
    if (close_after_ || impl_->stopping_now()) return finish();
    phase_ = Phase::Reading;
    answered_ = true;  // nothing to answer until a request begins
    timed_out_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Bytes of the next request may have come with the last one.
    if (buffer_.size() > 0) return begin_request();
    waiting_since_ = impl_->next_order();
    stream_.expires_after(impl_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kHeaderLimit), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_first_bytes(ec, n);
    });
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    waiting_since_ = 0;
    if (ec) return finish();
    buffer_.commit(n);
    begin_request();
  }

  // A request's time runs from its first byte: a client that sends the rest slowly spends it.
  void begin_request() {
    const std::uint64_t seq = ++seq_;
    answered_ = false;
    head_since_ = impl_->next_order();
    started_ = std::chrono::steady_clock::now();
    arm_deadline(seq);
    stream_.expires_never();
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // The time-out of request `seq`, on the server's clock. The timer holds the connection only
  // weakly; what it does happens on the connection's strand.
  void arm_deadline(std::uint64_t seq) {
    if (deadline_) deadline_->cancel();
    std::weak_ptr<Session> weak = weak_from_this();
    deadline_ = impl_->clock->after(impl_->options.request_timeout, [weak, seq] {
      auto self = weak.lock();
      if (!self) return;
      self->impl_->post_if_alive(self->executor(), [self, seq] { self->on_deadline(seq); });
    });
  }

  void on_deadline(std::uint64_t seq) {
    if (phase_ == Phase::Closed || seq != seq_ || answered_) return;
    if (phase_ == Phase::Reading) {
      // Still reading: the answer goes out beside the read, which the close after it ends.
      timed_out_ = true;
      return refuse(408);
    }
    answer(seq, routes::empty_response(408));
  }

  // Answers a request that could not be read, then closes the connection.
  void refuse(unsigned status) {
    head_since_ = 0;
    close_after_ = true;
    head_ = false;
    version_ = 11;
    request_.method = "-";
    request_.target = "-";
    answered_ = true;
    write(routes::empty_response(status));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // A request refused for its time is over, whatever its read brought.
    if (phase_ == Phase::Closed || timed_out_) return;
    head_since_ = 0;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::partial_message) {
        return finish();
      }
      // A request we cannot read is answered once, then the connection closes.
      return refuse(ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400);
    }
    const auto& req = parser_->get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    auto auth = req.find(http::field::authorization);
    request_.authorization = auth == req.end() ? std::nullopt : std::optional<std::string>(std::string(auth->value()));
    request_.cors_preflight = req.method() == http::verb::options && req.find(http::field::access_control_request_method) != req.end();
    head_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    const std::uint64_t seq = seq_;
    phase_ = Phase::Handling;

    auto first = impl_->router.start(request_);
    if (auto* done = std::get_if<routes::Response>(&first)) return answer(seq, std::move(*done));
    impl_->submit([self = shared_from_this(), seq, request = request_, match = std::get<routes::RouteMatch>(std::move(first))]() mutable {
      routes::Response response;
      try {
        response = self->impl_->router.finish(request, match);
      } catch (const std::exception& e) {
        brisel_core::log::error(kTarget, "Local API request failed: {}", e.what());
        response = routes::error_response(routes::ApiError::Database);
        router::add_cors_headers(response);
      }
      auto executor = self->executor();
      self->impl_->post_if_alive(executor, [self, seq, response = std::move(response)]() mutable { self->answer(seq, std::move(response)); });
    });
  }

  // The first of the handler's answer and the time-out wins; the other is dropped.
  void answer(std::uint64_t seq, routes::Response response) {
    if (phase_ != Phase::Handling || seq != seq_ || answered_) return;
    answered_ = true;
    write(std::move(response));
  }

  void trace(unsigned status) {
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count() / 1000.0;
    const auto path = router::target_path(request_.target);
    if (status >= 500) {
      brisel_core::log::error(kTarget, "{} {} failed with {} after {:.1f} ms", request_.method, path, status, ms);
    } else {
      brisel_core::log::debug(kTarget, "{} {} -> {} in {:.1f} ms", request_.method, path, status, ms);
    }
  }

  void write(routes::Response response) {
    if (deadline_) deadline_->cancel();
    trace(response.status);
    phase_ = Phase::Writing;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version_);
    res->keep_alive(keep_alive_ && !close_after_ && !impl_->stopping_now());
    for (auto& [name, value] : response.headers) res->insert(name, value);
    if (!response.content_type.empty()) res->set(http::field::content_type, response.content_type);
    if (head_) {
      // As GET, without the body.
      res->content_length(response.body.size());
    } else {
      res->body() = std::move(response.body);
      res->prepare_payload();
    }
    // A client that never reads its answer does not hold the connection for good.
    stream_.expires_after(impl_->options.request_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec || !res->keep_alive()) return self->finish();
      self->read_next();
    });
  }

  void finish() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    waiting_since_ = 0;
    head_since_ = 0;
    if (deadline_) deadline_->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    impl_->session_ended(this);
  }

  std::shared_ptr<LocalApiServer::Impl> impl_;
  beast::tcp_stream stream_;
  std::shared_ptr<brisel_core::sync::Timer> deadline_;
  std::atomic<std::uint64_t> waiting_since_{0};
  std::atomic<std::uint64_t> head_since_{0};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  router::Request request_;
  Phase phase_ = Phase::Reading;
  bool close_after_ = false;
  bool timed_out_ = false;
  bool answered_ = true;
  bool head_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace

std::expected<void, std::string> LocalApiServer::Impl::bind(std::uint16_t requested) {
  // Reusing the address lets a restart take the port while the old server's connections linger
  // in TIME_WAIT; a port that another socket listens on is still refused.
  const boost::system::error_code ec = platform::loopback::listen(acceptor, requested, true);
  if (ec) {
    brisel_core::log::error(kTarget, "Failed to bind local API server to 127.0.0.1:{}: {}", requested, ec.message());
    return std::unexpected(ec.message());
  }
  boost::system::error_code ignored;
  port = acceptor.local_endpoint(ignored).port();
  return {};
}

void LocalApiServer::Impl::run_threads() {
  serving = true;
  asio::dispatch(accept_strand, [self = shared_from_this()] { self->do_accept(); });
  const unsigned count = std::max(1u, options.io_threads);
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "brisel-localapi");
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          brisel_core::log::error(kTarget, "Local API server error: {}", e.what());
        }
      }
    });
  }
}

void LocalApiServer::Impl::do_accept() {
  if (!acceptor.is_open()) return;
  platform::loopback::async_accept(
      acceptor, [this] { return tcp::socket(asio::make_strand(io)); },
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) { self->on_accept(ec, std::move(socket)); });
}

void LocalApiServer::Impl::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (transient_accept_error(ec) && acceptor.is_open()) {
      brisel_core::log::warn(kTarget, "Local API could not take a connection: {}", ec.message());
      retry_timer.expires_after(kAcceptRetry);
      retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& wait) {
        if (!wait) self->do_accept();
      });
      return;
    }
    return fail(ec.message());
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> making_room;
  {
    std::lock_guard lock(mutex);
    if (!stopping && sessions.size() >= options.max_connections) making_room = take_one_to_close();
    if (!stopping && sessions.size() < options.max_connections) {
      session = std::make_shared<Session>(shared_from_this(), std::move(socket));
      sessions.emplace(session.get(), session);
    }
  }
  if (making_room) asio::post(making_room->executor(), [making_room] { making_room->force_close(); });
  if (!session) {
    socket.close(ignored);
    if (stopping_now()) return;
    // Every connection is busy: take no other until a moment has passed, rather than take and
    // close connections as fast as they come.
    retry_timer.expires_after(kAcceptRetry);
    retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& wait) {
      if (!wait) self->do_accept();
    });
    return;
  }
  session->run();
  do_accept();
}

// At the cap, the connection that has waited longest for its next request gives way: it was idle,
// and a client that still wanted it opens another. With none idle, the one whose request head
// began first and is still not complete gives way: otherwise connections that send their heads
// slowly would hold every place until their time-out, and nobody else would be answered. Requests
// read in full keep their places. Taken out of the count at once. Under `mutex`.
std::shared_ptr<Session> LocalApiServer::Impl::take_one_to_close() {
  auto oldest_by = [this](std::uint64_t (Session::*since)() const) -> Session* {
    std::uint64_t oldest = 0;
    Session* chosen = nullptr;
    for (auto& [key, weak] : sessions) {
      const auto at = (key->*since)();
      if (at != 0 && (oldest == 0 || at < oldest)) {
        oldest = at;
        chosen = key;
      }
    }
    return chosen;
  };
  Session* chosen = oldest_by(&Session::waiting_since);
  if (!chosen) chosen = oldest_by(&Session::head_since);
  if (!chosen) return nullptr;
  auto session = sessions[chosen].lock();
  sessions.erase(chosen);
  if (sessions.empty()) drained.notify_all();
  return session;
}

// The listener ended by itself: from now on the server no longer counts as running.
void LocalApiServer::Impl::fail(const std::string& reason) {
  serving = false;
  brisel_core::log::error(kTarget, "Local API server error: {}", reason);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  log_stopped();
}

void LocalApiServer::Impl::log_stopped() {
  if (!stopped_logged.exchange(true)) brisel_core::log::info(kTarget, "Local API server stopped");
}

bool LocalApiServer::Impl::stopping_now() {
  std::lock_guard lock(mutex);
  return stopping;
}

void LocalApiServer::Impl::submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(queue_mutex);
    if (reading >= std::max(1u, options.max_concurrent_reads)) {
      queued.push_back(std::move(task));
      return;
    }
    ++reading;
  }
  blocking([self = shared_from_this(), task = std::move(task)]() mutable { self->run_queued(std::move(task)); });
}

// Runs the task, then whatever waits, on the same thread.
void LocalApiServer::Impl::run_queued(std::move_only_function<void()> task) {
  for (;;) {
    task();
    std::lock_guard lock(queue_mutex);
    if (queued.empty()) {
      --reading;
      return;
    }
    task = std::move(queued.front());
    queued.pop_front();
  }
}

void LocalApiServer::Impl::session_ended(Session* session) {
  std::lock_guard lock(mutex);
  sessions.erase(session);
  if (sessions.empty()) drained.notify_all();
}

void LocalApiServer::Impl::shutdown() {
  std::vector<std::weak_ptr<Session>> open;
  {
    std::lock_guard lock(mutex);
    if (shut) return;
    shut = true;
    stopping = true;
    for (auto& [_, weak] : sessions) open.push_back(weak);
  }
  serving = false;
  asio::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->retry_timer.cancel();
  });
  auto for_each_open = [](std::vector<std::weak_ptr<Session>>& list, void (Session::*action)()) {
    for (auto& weak : list) {
      if (auto s = weak.lock()) asio::post(s->executor(), [s, action] { (s.get()->*action)(); });
    }
  };
  for_each_open(open, &Session::stop);

  {
    std::unique_lock lock(mutex);
    if (!drained.wait_for(lock, options.drain_timeout, [this] { return sessions.empty(); })) {
      brisel_core::log::warn(kTarget, "Closing {} local API connection(s) still busy after {} ms", sessions.size(), options.drain_timeout.count());
      open.clear();
      for (auto& [_, weak] : sessions) open.push_back(weak);
      lock.unlock();
      for_each_open(open, &Session::force_close);
      lock.lock();
      drained.wait_for(lock, kCloseGrace, [this] { return sessions.empty(); });
    }
    // Answers that come from the blocking pool from now on are dropped.
    alive = false;
  }
  {
    // Reads that never started belong to closed connections.
    std::lock_guard lock(queue_mutex);
    queued.clear();
  }
  work.reset();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  log_stopped();
}

std::expected<std::unique_ptr<LocalApiServer>, std::string> LocalApiServer::start(std::shared_ptr<brisel_core::database::Pool> pool,
                                                                                  std::uint16_t port, BlockingSpawn blocking,
                                                                                  ServerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(pool), std::move(blocking), std::move(options));
  if (auto bound = impl->bind(port); !bound) return std::unexpected(bound.error());
  brisel_core::log::info(kTarget, "Local API server listening on 127.0.0.1:{}", impl->port);
  impl->run_threads();
  return std::unique_ptr<LocalApiServer>(new LocalApiServer(std::move(impl)));
}

LocalApiServer::~LocalApiServer() {
  if (impl_) impl_->shutdown();
}

std::uint16_t LocalApiServer::port() const { return impl_->port; }

std::size_t LocalApiServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

bool LocalApiServer::serving() const { return impl_->serving; }

void LocalApiServer::shutdown() { impl_->shutdown(); }

}  // namespace app_lib::local_api::server
