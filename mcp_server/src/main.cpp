// brisel-mcp: a Model Context Protocol server that an AI assistant starts over standard input and
// output, giving it read-only access to meetings through the desktop application's local HTTP
// API. No arguments; the key and the API's address come from the environment.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "api_client.h"
#include "log.h"
#include "server.h"

namespace {

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string text(value);
  // Text that does not survive decoding unchanged is not valid UTF-8.
  if (brisel_mcp::decode_text(text, "") != text) return std::nullopt;
  return text;
}

}  // namespace

int main() {
  // An assistant that closes its end while answers are written makes the write fail (EPIPE),
  // which the writer reports, instead of ending the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::unique_ptr<brisel_mcp::WorkerPool> pool;
  try {
    pool = std::make_unique<brisel_mcp::WorkerPool>(4);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  brisel_mcp::log::init_from_environment();

  const auto key = environment_text("BRISEL_API_KEY");
  if (!key || key->empty()) {
    std::fputs(
        "BRISEL_API_KEY is not set. Get your key from Settings -> Developer API in the Brisel app, then set it in this server's "
        "environment.\n",
        stderr);
    return 1;
  }
  const std::string base_url = environment_text("BRISEL_API_BASE_URL").value_or(std::string(brisel_mcp::kDefaultBaseUrl));

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "Error: the HTTP client could not be initialised\n");
    return 1;
  }
  const brisel_mcp::Brisel api(base_url, *key);
  brisel_mcp::log::debug("Serving with the local API at " + base_url);
  const int status = brisel_mcp::serve(api, *pool, std::cin, stdout);
  pool.reset();
  curl_global_cleanup();
  return status;
}
