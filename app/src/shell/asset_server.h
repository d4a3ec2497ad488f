// The asset protocol over loopback HTTP. The web view's media player reads only http(s), blob and
// file addresses, so recordings reach <audio> and <video> through this listener, which answers
// exactly as the asset: scheme does (same scope, same checks, byte ranges for seeking). It binds
// 127.0.0.1 only; a random token per process, known only to our own pages, authorises each
// request, and the Host header must name the listener, so neither another user's process nor a
// web page that rebinds a name to 127.0.0.1 can read through it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/runtime.h"

namespace app_lib::shell {

class AssetServer {
 public:
  // The folder every served file must lie in, or why there is none.
  using Scope = std::function<std::expected<std::filesystem::path, std::string>()>;

  // Listens on 127.0.0.1 at a port the system picks; connections are served on the blocking pool.
  static std::expected<std::unique_ptr<AssetServer>, std::string> start(Runtime& runtime, Scope scope);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // "http://127.0.0.1:<port>": what the pages' security policy admits for images and media.
  const std::string& origin() const;
  // origin + "/" + token + "/": a file's address is this prefix and its percent-encoded path.
  const std::string& url_prefix() const;

  struct Impl;

 private:
  explicit AssetServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace app_lib::shell
