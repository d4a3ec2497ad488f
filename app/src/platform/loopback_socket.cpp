/*
 * Opens and accepts loopback TCP sockets through plain system calls and hands the descriptors to
 * Asio, so that close-on-exec is set by the very call that creates each one.
 */
#include "platform/loopback_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace app_lib::platform::loopback {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

boost::system::error_code listen(tcp::acceptor& acceptor, std::uint16_t port, bool reuse_address) {
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  // Until assign succeeds the descriptor is still ours to close; afterwards the acceptor owns it.
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Taking connections is done with accept4 on readiness, which must never block.
  acceptor.native_non_blocking(true, ec);
  // Has to come before bind, which is where the option counts; the first error skips every later
  // step.
  if (!ec && reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing cannot overwrite the error being returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

boost::system::error_code accept(tcp::acceptor& acceptor, tcp::socket& socket) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace app_lib::platform::loopback
