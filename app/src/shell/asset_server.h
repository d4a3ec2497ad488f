// The asset protocol over loopback HTTP. The web view's media player reads only http(s), blob and
// file addresses, so recordings reach <audio> and <video> through this listener, which answers
// exactly as the asset: scheme does (same scope, same checks, byte ranges for seeking). It binds
// 127.0.0.1 only; a random token per process, known only to our own pages, authorises each
// request, and the Host header must name the listener, so neither another user's process nor a
// web page that rebinds a name to 127.0.0.1 can read through it.
//
// Any local process can connect, token or not, so a connection costs the rest of the program
// nothing: the listener runs on threads of its own with asynchronous I/O (never on the run time's
// pools), holds a bounded number of connections, and gives each a deadline for its request head.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brisel_core::sync {
class Clock;
}

namespace app_lib::shell {

class AllowedFiles;

struct AssetServerOptions {
  // Connections held at once. A new one past it takes the place of the one that has waited
  // longest for its next request; when every one is busy sending, the new one is closed.
  std::size_t max_connections = 32;
  // From when a connection is ready for a request until its whole head has arrived. A player
  // that keeps a connection idle for longer simply opens a new one.
  std::chrono::milliseconds head_timeout{15'000};
  // How long one write of a file's bytes may wait for the reader.
  std::chrono::milliseconds write_timeout{60'000};
  // The clock of the head deadline; null: the system clock.
  std::shared_ptr<brisel_core::sync::Clock> clock;
  // Single files served besides the scope's folder; must outlive the server. Null: none.
  const AllowedFiles* allowed = nullptr;
};

class AssetServer {
 public:
  // The folder every served file must lie in, or why there is none.
  using Scope = std::function<std::expected<std::filesystem::path, std::string>()>;

  // Listens on 127.0.0.1 at a port the system picks.
  static std::expected<std::unique_ptr<AssetServer>, std::string> start(Scope scope, AssetServerOptions options = {});
  // Closes the listener and every connection.
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>": what the pages' security policy admits for images and media.
  const std::string& origin() const;
  // origin + "/" + token + "/": a file's address is this prefix and its percent-encoded path.
  const std::string& url_prefix() const;
  // Connections held now.
  std::size_t connections() const;

  struct Impl;

 private:
  explicit AssetServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace app_lib::shell
