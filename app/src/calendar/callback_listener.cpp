/*
 * Serves one OAuth redirect over HTTP on a background thread and passes the result to a waiting
 * thread. spawn binds the port and starts the accept loop; each accepted connection becomes a
 * Session that reads one request and, for a well-formed GET on the expected path, asks
 * Listener::decide for the outcome. decide hands it to the shared Receiver and closes the
 * acceptor, so the event loop runs out of work once the open connections finish, and the thread
 * ends. wait blocks on the Receiver and aborts the listener at the deadline. Sockets belong to the
 * listener's thread; state that crosses threads is guarded by mutexes.
 */
#include "calendar/callback_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/loopback_socket.h"

namespace app_lib::calendar::callback_listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace log = brisel_core::log;

// One outcome, sent at most once; closed when the listener ends without sending one.
class Receiver {
 public:
  // The first value wins: a second send, or one after close, changes nothing.
  void send(Outcome outcome) {
    {
      std::lock_guard guard(mutex_);
      if (!value_ && !closed_) value_ = std::move(outcome);
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The outcome; kChannelClosed when closed without one; none when `deadline` passed first.
  std::optional<Outcome> wait(brisel_core::sync::Clock& clock, brisel_core::sync::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    // The predicate reads both fields under the mutex, so a send or close that happened before
    // this call is noticed too.
    if (!clock.wait_until(lock, cv_, deadline, [this] { return value_ || closed_; })) return std::nullopt;
    // A value takes precedence over the closed flag. It is copied out, so a second wait would
    // return it again.
    if (value_) return *value_;
    return std::unexpected(std::string(kChannelClosed));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Outcome> value_;
  bool closed_ = false;
};

namespace {

// How long a connection may take to send its request or read its page; a browser's idle
// speculative connection does not hold the listener beyond it.
constexpr std::chrono::seconds kConnectionLimit{10};
// Once the answer is sent, connections still reading a request get this long to finish it.
constexpr std::chrono::seconds kDrainLimit{1};
// 16 * 1024 = 16384 bytes. A longer header fails the read, and on_read then closes the connection
// without an answer.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// The redirect's parameters; any of them given twice makes the query malformed.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// One application/x-www-form-urlencoded key or value: "+" is a space, "%XX" a byte.
std::expected<std::string, std::string> form_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // Both digits must lie inside the text: for "%41" i + 2 is 2 and the size 3, giving 4 * 16 +
      // 1 = 65, "A"; "%4" has size 2 and ends in the error below. The decoded byte is not looked
      // at again, so "%2B" stays a plus and does not become a space.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      // The position counts from the start of this key or value, not of the whole query.
      return std::unexpected("invalid percent-encoding at byte " + std::to_string(i));
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its value. A target without "?"
// gives a query with no fields, which decide then turns into an outcome.
std::expected<CallbackQuery, std::string> read_query(std::string_view target) {
  CallbackQuery query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    // A key without "=" counts as given with an empty value, so "code&code=x" is a duplicate.
    auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    std::optional<std::string>* field = *key == "code" ? &query.code : *key == "state" ? &query.state : *key == "error" ? &query.error : nullptr;
    // Unknown keys are ignored, even when repeated, but only after decoding: a broken escape in
    // one of them still refuses the whole query.
    if (!field) continue;
    if (*field) return std::unexpected("duplicate field `" + *key + "`");
    *field = std::move(*value);
  }
  return query;
}

// Replaces the first "{}" alone; braces inside the cause are left as they are, and a text without
// "{}" comes back unchanged.
std::string with_cause(std::string_view text, std::string_view cause) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, cause);
  return out;
}

class Session;

// bind and start run on the caller's thread, before the listener's thread exists. After that, the
// acceptor, the sessions and fired_ are used on the listener's thread, so other threads must go
// through abort or finished.
class Listener final : public ListenerTask, public std::enable_shared_from_this<Listener> {
 public:
  Listener(const ListenerTexts& texts, std::string expected_state) : texts_(texts), expected_state_(std::move(expected_state)) {}

  std::expected<std::uint16_t, std::string> bind() {
    if (auto ec = platform::loopback::listen(acceptor_, 0, false)) return std::unexpected(ec.message());
    boost::system::error_code ec;
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    return local.port();
  }

  // The object must already be owned by a shared_ptr, since shared_from_this is called here. The
  // first accept is queued before the thread starts because io_.run() returns at once when it has
  // no work.
  void start(std::shared_ptr<Receiver> receiver) {
    sender_ = std::move(receiver);
    accept_next();
    // The thread holds the listener until it has served its last connection.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  void abort() override {
    // Closing is posted so that it runs on the thread that owns the sockets. If that thread has
    // already ended, the posted work never runs, but done_ is set and the wait below returns
    // immediately. Calling this from the listener's own thread would deadlock, as that thread is
    // the one that sets done_.
    asio::post(io_, [this] {
      close_all();
      io_.stop();
    });
    std::unique_lock lock(done_mutex_);
    done_cv_.wait(lock, [this] { return done_; });
  }

  bool finished() const override {
    std::lock_guard guard(done_mutex_);
    return done_;
  }

  // The outcome of one well-formed request on the path: sent when the sending end is still here,
  // then the listener stops taking connections. Runs on the listener's thread.
  Outcome decide(const CallbackQuery& query) {
    // The state is compared before the code is looked at, so a code arriving with another
    // attempt's state is not passed on.
    Outcome outcome = [&]() -> Outcome {
      if (query.error) return std::unexpected(with_cause(texts_.provider_error, *query.error));
      if (!query.state || *query.state != expected_state_) return std::unexpected(std::string(kStateMismatch));
      if (!query.code) return std::unexpected(std::string(kMissingCode));
      return *query.code;
    }();
    {
      std::lock_guard guard(slot_mutex_);
      // Taking the sender out makes the first decision final. A connection that was already open
      // can still get here afterwards; its page reflects its own query, but nothing more is sent.
      if (auto sender = std::exchange(sender_, nullptr)) sender->send(outcome);
    }
    fire();
    return outcome;
  }

  const ListenerTexts& texts() const { return texts_; }
  asio::io_context& io() { return io_; }
  void forget(Session* session);

 private:
  void run() {
    // Returns when no accept or connection is left, or after io_.stop(). The order below matters:
    // the receiver is settled and the sockets are closed before done_ is set, so whoever sees
    // finished() as true finds both complete.
    io_.run();
    // Ending without an outcome sent: the waiting sign-in learns of it as a closed channel.
    {
      std::lock_guard guard(slot_mutex_);
      if (auto sender = std::exchange(sender_, nullptr)) sender->close();
    }
    close_all();
    {
      std::lock_guard guard(done_mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  void accept_next();
  // Stops taking connections; connections with a request in progress finish it.
  void fire();
  void close_all();

  // A copy of the views, not of the characters behind them: those must outlive the listener's
  // thread.
  const ListenerTexts texts_;
  const std::string expected_state_;
  // A single thread runs this context, so handlers never overlap. It is declared before the
  // acceptor and the sessions, which use it and must be destroyed first.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::mutex slot_mutex_;
  std::shared_ptr<Receiver> sender_;
  bool fired_ = false;
  // Open connections; touched on the listener's thread only.
  std::vector<std::shared_ptr<Session>> sessions_;
  mutable std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// One connection: one request, one answer, then closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Listener& listener, tcp::socket socket) : listener_(listener), stream_(std::move(socket)) {}

  void start() {
    parser_.header_limit(kHeaderLimit);
    // With no body allowed, a request that announces one ends as a read error and is closed
    // unanswered.
    parser_.body_limit(0);
    stream_.expires_after(kConnectionLimit);
    // The handler's shared pointer keeps the stream, buffer and parser alive while the read is
    // pending.
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void drain() {
    if (!answering_) stream_.expires_after(kDrainLimit);
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) return end();
    // Must be set before decide: that call reaches drain on every open session, this one included,
    // and the flag makes it leave this session's deadline alone.
    answering_ = true;
    const auto& req = parser_.get();
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto& texts = listener_.texts();
    // The path is checked before the method, so another path gets 404 whatever its method. These
    // refusals never reach decide, so a stray browser request does not use up the attempt.
    if (path != texts.path) return answer(http::status::not_found, "text/plain; charset=utf-8", "Not Found");
    if (req.method() != http::verb::get) return answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "Method Not Allowed");
    auto query = read_query(target);
    // A malformed query is refused without an outcome: the sign-in keeps waiting.
    if (!query) return answer(http::status::bad_request, "text/plain; charset=utf-8", "Failed to deserialize query string: " + query.error());
    const auto outcome = listener_.decide(*query);
    answer(http::status::ok, "text/html; charset=utf-8", std::string(outcome ? texts.success_page : texts.failure_page));
  }

  void answer(http::status status, std::string_view content_type, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_.get().version());
    res->set(http::field::content_type, content_type);
    res->keep_alive(false);
    res->body() = std::move(body);
    // Computes the content length from the body, so it has to follow the body's assignment.
    res->prepare_payload();
    stream_.expires_after(kConnectionLimit);
    // async_write keeps a reference to the response, so the handler owns it until the write is
    // over. A failed write ends the session the same way; the outcome was sent earlier.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->end(); });
  }

  void end() {
    close();
    // Drops the listener's reference; the running handler's own one keeps this session alive until
    // it returns.
    listener_.forget(this);
  }

  Listener& listener_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  bool answering_ = false;
};

void Listener::accept_next() {
  platform::loopback::async_accept(
      acceptor_, [this] { return tcp::socket(io_); },
      [this](const boost::system::error_code& ec, tcp::socket socket) {
        // A socket accepted just as the listener stopped is dropped here and closed by its
        // destructor.
        if (fired_ || ec == asio::error::operation_aborted) return;
        if (ec) {
          // A connection given up before it was taken is not the listener's failure.
          if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::interrupted) {
            return accept_next();
          }
          log::error(texts_.log_target, "{}", with_cause(texts_.server_failure_log, ec.message()));
          // Stopping without an outcome makes run close the receiver, so the waiting sign-in gets
          // kChannelClosed.
          close_all();
          io_.stop();
          return;
        }
        auto session = std::make_shared<Session>(*this, std::move(socket));
        sessions_.push_back(session);
        session->start();
        accept_next();
      });
}

void Listener::fire() {
  if (fired_) return;
  fired_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& session : sessions_) session->drain();
}

void Listener::close_all() {
  fired_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Moved out first, so the list is already empty when later handlers call forget, which then
  // finds nothing to erase.
  auto open = std::move(sessions_);
  for (const auto& session : open) session->close();
}

void Listener::forget(Session* session) {
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

}  // namespace

std::expected<Spawned, std::string> spawn(const ListenerTexts& texts, std::string expected_state) {
  auto listener = std::make_shared<Listener>(texts, std::move(expected_state));
  auto port = listener->bind();
  // No thread exists yet at this point, so a failed bind simply destroys the listener.
  if (!port) return std::unexpected(port.error());
  auto receiver = std::make_shared<Receiver>();
  listener->start(receiver);
  return Spawned{*port, std::move(receiver), std::move(listener)};
}

Outcome wait(const ListenerTexts& texts, Receiver& receiver, ListenerTask& task, brisel_core::sync::Clock& clock,
             brisel_core::sync::Duration limit) {
  const auto now = clock.now();
  // A limit past the clock's range waits without one.
  const auto deadline = limit > brisel_core::sync::SteadyTime::max() - now ? brisel_core::sync::SteadyTime::max() : now + limit;
  // With an outcome in hand the task is not aborted, which leaves it free to finish writing the
  // browser's page.
  if (auto outcome = receiver.wait(clock, deadline)) return std::move(*outcome);
  task.abort();
  return std::unexpected(std::string(texts.timeout));
}

}  // namespace app_lib::calendar::callback_listener
