#include "shell/asset_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <thread>

#include "crypto/random.h"
#include "log/log.h"
#include "shell/asset_protocol.h"

namespace app_lib::shell {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTarget = "app_lib::shell::asset_server";
// A connection that sends nothing for this long is closed; a player reconnects when it needs to.
constexpr int kIdleSeconds = 60;
constexpr std::size_t kChunk = 256 * 1024;

void set_idle_timeout(tcp::socket& socket) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct AssetServer::Impl : std::enable_shared_from_this<AssetServer::Impl> {
  Runtime& runtime;
  Scope scope;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string token;
  std::string host;
  std::string origin;
  std::string prefix;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  Impl(Runtime& r, Scope s) : runtime(r), scope(std::move(s)) {}

  void accept_loop() {
    pthread_setname_np(pthread_self(), "brisel-assets");
    while (!stopping) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      if (ec) {
        if (stopping) return;
        continue;
      }
      // The connection keeps the listener's state alive for as long as it is served.
      runtime.spawn_blocking([self = shared_from_this(), socket] { self->serve_connection(*socket); });
    }
  }

  // Writes a response without a file body.
  static void answer(tcp::socket& socket, http::status status, unsigned version, bool keep_alive, std::string body,
                     const std::string& content_range = {}) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    if (!content_range.empty()) response.set(http::field::content_range, content_range);
    response.keep_alive(keep_alive);
    response.body() = std::move(body);
    response.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, response, ec);
  }

  // One connection: requests one after another until the peer closes, errs or idles out.
  void serve_connection(tcp::socket& socket) {
    set_idle_timeout(socket);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(0);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      const auto& request = parser.get();
      const bool keep_alive = request.keep_alive();
      if (!serve_request(socket, request, keep_alive) || !keep_alive) return;
    }
  }

  bool serve_request(tcp::socket& socket, const http::request<http::empty_body>& request, bool keep_alive) {
    const unsigned version = request.version();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      answer(socket, http::status::method_not_allowed, version, keep_alive, "only GET and HEAD");
      return true;
    }
    const std::string_view target = request.target();
    const std::string_view host_header = request[http::field::host];
    // The token is compared in constant time and never logged.
    const std::string_view token_part = target.size() > token.size() + 1 ? target.substr(1, token.size()) : std::string_view();
    if (host_header != host || !brisel_core::crypto::constant_time_equals(token_part, token) || target[token.size() + 1] != '/') {
      answer(socket, http::status::forbidden, version, keep_alive, "forbidden");
      return true;
    }
    std::string_view path = target.substr(token.size() + 1);
    if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
    auto folder = scope();
    if (!folder) {
      answer(socket, http::status::forbidden, version, keep_alive, folder.error());
      return true;
    }
    std::optional<std::string_view> range;
    if (auto it = request.find(http::field::range); it != request.end()) range = it->value();
    AssetResponse file = serve_asset(*folder, path, range);
    if (file.status != 200 && file.status != 206) {
      answer(socket, static_cast<http::status>(file.status), version, keep_alive, file.message, file.content_range.value_or(""));
      return true;
    }

    http::response<http::empty_body> head{static_cast<http::status>(file.status), version};
    head.set(http::field::content_type, file.mime_type);
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::cache_control, "no-store");
    if (file.content_range) head.set(http::field::content_range, *file.content_range);
    head.content_length(file.length);
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code ec;
    http::write_header(socket, serializer, ec);
    if (ec) return false;
    if (request.method() == http::verb::head) return true;

    std::vector<char> chunk(kChunk);
    std::uint64_t offset = file.offset;
    std::uint64_t left = file.length;
    while (left > 0) {
      const ssize_t n = ::pread(file.file.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())),
                                static_cast<off_t>(offset));
      if (n <= 0) return false;  // the file shrank or failed: the length promised cannot be kept
      asio::write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
      if (ec) return false;
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
    return true;
  }
};

std::expected<std::unique_ptr<AssetServer>, std::string> AssetServer::start(Runtime& runtime, Scope scope) {
  auto impl = std::make_shared<Impl>(runtime, std::move(scope));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("could not listen on 127.0.0.1: " + ec.message());
  const auto port = impl->acceptor.local_endpoint().port();
  impl->token = brisel_core::crypto::random_hex(32);
  impl->host = "127.0.0.1:" + std::to_string(port);
  impl->origin = "http://" + impl->host;
  impl->prefix = impl->origin + "/" + impl->token + "/";
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::AssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetServer::~AssetServer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wakes the blocking accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

const std::string& AssetServer::origin() const { return impl_->origin; }
const std::string& AssetServer::url_prefix() const { return impl_->prefix; }

}  // namespace app_lib::shell
