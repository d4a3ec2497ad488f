// Listening on 127.0.0.1, with sockets that no child process inherits. The program starts
// children (the web view's processes, FFmpeg, xdg-open); a listening socket or a connection they
// inherited would stay open in them, holding the port and the peer. Every socket here is
// close-on-exec from the moment it exists, so no fork in another thread can catch one without it.
// Only the servers include this (it brings Boost.Asio).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <utility>

namespace app_lib::platform::loopback {

using boost::asio::ip::tcp;

// Opens `acceptor` and has it listen on 127.0.0.1:`port` (0: a port the system picks).
// `reuse_address` lets a restarted server take a port whose old connections linger.
boost::system::error_code listen(tcp::acceptor& acceptor, std::uint16_t port, bool reuse_address);

// Takes one waiting connection into `socket` (close-on-exec); the error
// `would_block` when none is waiting.
boost::system::error_code accept(tcp::acceptor& acceptor, tcp::socket& socket);

// Waits for the next connection and takes it, then calls `handler(error, socket)` once, on the
// acceptor's executor. `make_socket()` gives the socket to take it into (an unopened socket on
// the executor its connection is to run on).
template <typename MakeSocket, typename Handler>
void async_accept(tcp::acceptor& acceptor, MakeSocket make_socket, Handler handler) {
  acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, make_socket = std::move(make_socket),
                                                  handler = std::move(handler)](const boost::system::error_code& waited) mutable {
    tcp::socket socket = make_socket();
    if (waited) return handler(waited, std::move(socket));
    const boost::system::error_code taken = accept(acceptor, socket);
    // Readiness without a connection (the peer gave up in between): wait again.
    if (taken == boost::asio::error::would_block || taken == boost::asio::error::try_again) {
      return async_accept(acceptor, std::move(make_socket), std::move(handler));
    }
    handler(taken, std::move(socket));
  });
}

}  // namespace app_lib::platform::loopback
