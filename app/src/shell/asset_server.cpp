/*
 * Serves files to local HTTP clients from a small event loop with threads of its own.
 * AssetServer::start binds the port, fixes the token and addresses, queues the first accept and
 * only then starts the threads. Accepted sockets become a Session on a strand of its own, which
 * loops from read_head through on_head and serve to either answer or send_chunk, then
 * next_request. The accept path, ending sessions, stop and connections() share the session map
 * under one mutex. Destroying the server runs stop, which closes everything and joins the threads
 * before the state they use goes away.
 */
#include "shell/asset_server.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/random.h"
#include "log/log.h"
#include "platform/loopback_socket.h"
#include "shell/asset_protocol.h"
#include "sync/clock.h"

namespace app_lib::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAssetServerTarget = "app_lib::shell::asset_server";
// Size of the buffer a connection keeps once it has sent file bytes; 32 such connections hold at
// most 32 x 256 KiB = 8 MiB.
constexpr std::size_t kChunk = 256 * 1024;
// A longer head makes the read fail, and on_head then closes the connection without a reply.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Two threads, so that one slow disk read does not hold up every other player.
constexpr unsigned kThreads = 2;
// After a failed accept (too many open files, say), the next try waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

class Session;

}  // namespace

struct AssetServer::Impl : std::enable_shared_from_this<AssetServer::Impl> {
  Impl(Scope s, AssetServerOptions o) : scope(std::move(s)), options(std::move(o)), clock(options.clock) {
    // From here on the clock is never null; sessions use it unchecked.
    if (!clock) clock = brisel_core::sync::system_clock();
  }

  void accept_next();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  void session_ended(Session* session);
  void stop();

  // Called during requests on either thread, so it must bear two calls at once.
  const Scope scope;
  const AssetServerOptions options;
  std::shared_ptr<brisel_core::sync::Clock> clock;
  // These four strings are written in start before any thread exists and only read afterwards, so
  // they need no lock.
  std::string token;
  std::string host;
  std::string origin;
  std::string prefix;

  mutable std::mutex mutex;
  // Weak, so the map keeps no connection alive; its pending handlers do that. The raw key is
  // dereferenced in on_accept, so an entry must be gone before its session is.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;

  // Declared last: destroyed first, with the handlers (and sessions) it still holds.
  asio::io_context io;
  // Keeps run() from returning while nothing is pending; stop resets it. This guard, the acceptor
  // and the timer are built from io and must stay below it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::vector<std::thread> threads;
};

namespace {

// One connection: request heads read one after another, each within the head deadline, and
// answered in turn. Runs on its own strand; everything but the deadline happens there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(AssetServer::Impl& impl, tcp::socket socket) : impl_(impl), stream_(std::move(socket)) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void start() {
    // The caller runs outside this connection's strand, so the first read is posted onto it.
    asio::post(executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // When this connection began waiting for its next head (steady ticks), or 0 while it is busy.
  std::int64_t waiting_since() const { return waiting_since_.load(); }

  // Ends the connection; on its strand.
  void close() {
    // Eviction, the deadline, stop and a failed read or write can each ask for the close. Closing
    // the socket also fails the operation in flight, whose handler lands here again and returns.
    if (closed_) return;
    closed_ = true;
    waiting_since_ = 0;
    if (deadline_) deadline_->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    // Takes the listener's mutex, which is not recursive: close must never be called with that
    // mutex held.
    impl_.session_ended(this);
  }

 private:
  void read_head() {
    if (closed_) return;
    // Numbers this wait. If the timer of wait 3 fires late, while wait 4 is running, 3 != 4 and
    // the timer does nothing.
    const std::uint64_t generation = ++generation_;
    // A parser reads one message, so each request gets a fresh one. Bytes already received beyond
    // the last head stay in buffer_ and are parsed first.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // A request that announces a body fails the read, which ends the connection.
    parser_->body_limit(0);
    // Lifts the write timeout left by the previous response, which would otherwise cut this read
    // short; the head deadline takes over.
    stream_.expires_never();
    // Zero means busy, so a clock that reads 0 is recorded as 1.
    waiting_since_ = std::max<std::int64_t>(1, impl_.clock->now().time_since_epoch().count());
    arm_deadline(generation);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), generation](beast::error_code ec, std::size_t) {
      self->on_head(ec, generation);
    });
  }

  // A head not complete by the deadline ends the connection. The timer keeps neither the
  // listener nor the connection alive, and what it does happens on the connection's strand.
  void arm_deadline(std::uint64_t generation) {
    if (deadline_) deadline_->cancel();
    std::weak_ptr<AssetServer::Impl> listener = impl_.weak_from_this();
    std::weak_ptr<Session> connection = weak_from_this();
    deadline_ = impl_.clock->after(impl_.options.head_timeout, [listener, connection, generation] {
      // The listener is locked first and released last, so its io context exists for the whole of
      // the post.
      auto alive = listener.lock();
      if (!alive) return;
      auto self = connection.lock();
      if (!self) return;
      asio::post(self->executor(), [self, generation] {
        // Checked again on the strand: the head may have arrived between the timer firing and this
        // handler running, in which case waiting_since_ is 0 or the generation has moved on.
        if (self->generation_ == generation && self->waiting_since_ != 0) self->close();
      });
    });
  }

  void on_head(beast::error_code ec, std::uint64_t generation) {
    if (closed_ || generation != generation_) return;
    // Marks the connection busy before serving, so that neither the deadline nor a newcomer in
    // on_accept picks it.
    waiting_since_ = 0;
    if (deadline_) deadline_->cancel();
    if (ec) return close();
    // The request lives in parser_, and the views serve takes into it hold until read_head
    // replaces the parser, after the response is written.
    serve(parser_->get());
  }

  void serve(const http::request<http::empty_body>& request) {
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    head_only_ = request.method() == http::verb::head;
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return answer(http::status::method_not_allowed, "only GET and HEAD");
    }
    const std::string_view target = request.target();
    const std::string_view host_header = request[http::field::host];
    const std::string& token = impl_.token;
    // The token is compared in constant time and never logged.
    const std::string_view token_part = target.size() > token.size() + 1 ? target.substr(1, token.size()) : std::string_view();
    // With a 4-character token, "/abcd/x" yields "abcd" from position 1 and must have a slash at
    // position 5. A target too short for that yields an empty view, fails the comparison and never
    // reaches the index, so the order of these tests matters.
    if (host_header != impl_.host || !brisel_core::crypto::constant_time_equals(token_part, token) || target[token.size() + 1] != '/') {
      return answer(http::status::forbidden, "forbidden");
    }
    // Keeps the leading slash and drops any query: "/abcd/x?v=1" becomes "/x".
    std::string_view path = target.substr(token.size() + 1);
    if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
    // Asked anew for each request, so a changed folder counts from the next one; the error text
    // becomes the response body.
    auto folder = impl_.scope();
    if (!folder) return answer(http::status::forbidden, folder.error());
    std::optional<std::string_view> range;
    if (auto it = request.find(http::field::range); it != request.end()) range = it->value();
    // Kept in a member because send_chunk reads from the open file long after this method has
    // returned.
    file_ = serve_asset(*folder, path, range, impl_.options.allowed);
    if (file_.status != 200 && file_.status != 206) {
      return answer(static_cast<http::status>(file_.status), file_.message, file_.content_range.value_or(""));
    }
    // The serializer refers to the head and the write refers to both, so the handler holds them
    // until the write is done.
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(file_.status), version_);
    head->set(http::field::content_type, file_.mime_type);
    head->set(http::field::accept_ranges, "bytes");
    head->set(http::field::cache_control, "no-store");
    if (file_.content_range) head->set(http::field::content_range, *file_.content_range);
    // Announces the bytes that follow from send_chunk, although this message type has no body; a
    // HEAD request gets the same length and no bytes. On a kept connection the client finds the
    // next response by this count.
    head->content_length(file_.length);
    head->keep_alive(keep_alive_);
    stream_.expires_after(impl_.options.write_timeout);
    // Only the head goes out here; the file's bytes follow in chunks.
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    http::async_write_header(stream_, *serializer, [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->head_only_) return self->next_request();
      self->offset_ = self->file_.offset;
      self->left_ = self->file_.length;
      self->send_chunk();
    });
  }

  // Writes a response without a file body.
  void answer(http::status status, std::string body, const std::string& content_range = {}) {
    auto response = std::make_shared<http::response<http::string_body>>(status, version_);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->set(http::field::cache_control, "no-store");
    if (!content_range.empty()) response->set(http::field::content_range, content_range);
    response->keep_alive(keep_alive_);
    response->body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    response->prepare_payload();
    stream_.expires_after(impl_.options.write_timeout);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->next_request();
    });
  }

  void send_chunk() {
    if (closed_) return;
    // Also the way out for an empty file, which sends a head and no chunk. The finished response
    // is dropped here rather than held during the wait for the next request.
    if (left_ == 0) {
      file_ = AssetResponse{};
      return next_request();
    }
    chunk_.resize(kChunk);
    // Reads at an explicit offset, and a short read is fine since only n bytes are counted. A
    // range of 600,000 bytes goes out, with full reads, as 262,144 + 262,144 + 75,712.
    const ssize_t n = ::pread(file_.file.get(), chunk_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_.size())),
                              static_cast<off_t>(offset_));
    // The file shrank or failed: the length promised cannot be kept, so the connection ends.
    if (n <= 0) return close();
    offset_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    // Renewed for each chunk, so the limit applies to one stalled write and not to the whole file.
    stream_.expires_after(impl_.options.write_timeout);
    // chunk_ must stay untouched until this write completes, which is why the next read starts in
    // the handler.
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->send_chunk();
    });
  }

  void next_request() {
    if (!keep_alive_) return close();
    read_head();
  }

  AssetServer::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<brisel_core::sync::Timer> deadline_;
  std::uint64_t generation_ = 0;
  // Atomic because on_accept reads it from outside the strand that writes it.
  std::atomic<std::int64_t> waiting_since_{0};
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_only_ = false;
  unsigned version_ = 11;
  AssetResponse file_;
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  std::vector<char> chunk_;
};

}  // namespace

void AssetServer::Impl::accept_next() {
  // One accept is pending at a time; on_accept asks for the next. Each socket is created on a new
  // strand, which its session inherits.
  platform::loopback::async_accept(
      acceptor, [this] { return tcp::socket(asio::make_strand(io)); },
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) { self->on_accept(ec, std::move(socket)); });
}

void AssetServer::Impl::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  // The listener is closing: returning without another accept ends the chain.
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    brisel_core::log::warn(kAssetServerTarget, "The media listener could not take a connection: {}", ec.message());
    retry.expires_after(kAcceptRetry);
    retry.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
      if (!waited) self->accept_next();
    });
    return;
  }
  std::shared_ptr<Session> making_room;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex);
    if (!stopping && sessions.size() >= options.max_connections) {
      // The connection that has waited longest for a request gives way; it was idle, and a
      // player that still wanted it opens another.
      std::int64_t oldest = 0;
      // With waits of 0, 900 and 500, the session at 500 is chosen. If all are 0, nobody gives way
      // and the new socket is closed below.
      Session* chosen = nullptr;
      for (auto& [key, weak] : sessions) {
        const auto since = key->waiting_since();
        if (since != 0 && (oldest == 0 || since < oldest)) {
          oldest = since;
          chosen = key;
        }
      }
      if (chosen) {
        making_room = sessions[chosen].lock();
        // Erased now rather than when its close runs, so the slot is free for the check below; its
        // later session_ended finds nothing to erase.
        sessions.erase(chosen);
      }
    }
    if (!stopping && sessions.size() < options.max_connections) {
      session = std::make_shared<Session>(*this, std::move(socket));
      sessions.emplace(session.get(), session);
    }
  }
  // Posted after the mutex is released, since close belongs on the session's strand and takes the
  // mutex itself.
  if (making_room) asio::post(making_room->executor(), [making_room] { making_room->close(); });
  if (session) {
    session->start();
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  accept_next();
}

void AssetServer::Impl::session_ended(Session* session) {
  std::lock_guard lock(mutex);
  sessions.erase(session);
}

void AssetServer::Impl::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mutex);
    // Set under the same lock that collects the sessions: a concurrent accept has either added its
    // session already, and it is collected, or sees the flag and closes its socket.
    stopping = true;
    for (auto& [key, weak] : sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  // Capturing this is enough, because stop joins the threads before it returns. For the same
  // reason stop must not run on one of them.
  asio::post(io, [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  });
  for (auto& s : open) asio::post(s->executor(), [s] { s->close(); });
  open.clear();
  // With the listener and every connection closed, the loop runs out of work and its threads end.
  work.reset();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::expected<std::unique_ptr<AssetServer>, std::string> AssetServer::start(Scope scope, AssetServerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(scope), std::move(options));
  if (auto ec = platform::loopback::listen(impl->acceptor, 0, false)) return std::unexpected("could not listen on 127.0.0.1: " + ec.message());
  boost::system::error_code ec;
  const auto port = impl->acceptor.local_endpoint(ec).port();
  impl->token = brisel_core::crypto::random_hex(32);
  impl->host = "127.0.0.1:" + std::to_string(port);
  impl->origin = "http://" + impl->host;
  impl->prefix = impl->origin + "/" + impl->token + "/";
  // Queued before the threads start, so run() already finds the accept waiting.
  impl->accept_next();
  for (unsigned i = 0; i < kThreads; ++i) {
    impl->threads.emplace_back([raw = impl.get()] {
      // Linux allows 15 characters for a thread name; this one has 13.
      pthread_setname_np(pthread_self(), "brisel-assets");
      for (;;) {
        try {
          // Returns normally once no work is left. An exception from a handler leaves run() early,
          // and calling it again carries on with the remaining handlers.
          raw->io.run();
          return;
        } catch (const std::exception& e) {
          brisel_core::log::error(kAssetServerTarget, "The media listener failed: {}", e.what());
        }
      }
    });
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::AssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetServer::~AssetServer() { impl_->stop(); }

const std::string& AssetServer::origin() const { return impl_->origin; }
const std::string& AssetServer::url_prefix() const { return impl_->prefix; }

std::size_t AssetServer::connections() const {
  // An evicted connection is no longer counted, even if its close is still queued.
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

}  // namespace app_lib::shell
