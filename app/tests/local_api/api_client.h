// Helpers of the local API tests: a migrated database holding the fixture meetings, and a small
// HTTP client over a plain socket, so that every byte a request carries is the test's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/manager.h"
#include "database/repositories/local_api_settings.h"
#include "local_api/auth.h"
#include "support/command_harness.h"
#include "support/golden.h"
#include "support/http_connection.h"

namespace local_api_test {

namespace fs = std::filesystem;

inline std::string fixture_sql() {
  std::ifstream in(brisel_core::test_support::source_file("app/tests/local_api/fixtures/meetings.sql"));
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("the fixture meetings.sql cannot be read");
  return text.str();
}

// A migrated database in `folder`, optionally with the fixture meetings and a stored key.
inline std::shared_ptr<brisel_core::database::DatabaseManager> open_database(const fs::path& folder, bool with_fixture,
                                                                             brisel_core::database::PoolOptions options = {}) {
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(folder, options);
  if (!manager) throw std::runtime_error(manager.error().display());
  if (with_fixture) {
    auto conn = (*manager)->pool()->acquire();
    if (!conn) throw std::runtime_error(conn.error().display());
    if (auto done = (*conn)->execute_script(fixture_sql()); !done) throw std::runtime_error(done.error().display());
  }
  return *manager;
}

inline void store_key(brisel_core::database::Pool& pool, const std::string& key) {
  using brisel_core::database::repositories::local_api_settings::LocalApiSettingsRepository;
  if (auto stored = LocalApiSettingsRepository::set_hashed_key(pool, app_lib::local_api::auth::hash_api_key(key)); !stored) {
    throw std::runtime_error(stored.error().display());
  }
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

using app_lib::test_support::Connection;
using app_lib::test_support::Reply;

// The request bytes of `method target` with the given extra header lines; closes after it.
inline std::string request_text(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                                bool keep_alive = false) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (!keep_alive) text += "Connection: close\r\n";
  return text + "\r\n";
}

// One request on a fresh connection.
inline Reply call(std::uint16_t port, const std::string& method, const std::string& target, const std::vector<std::string>& headers = {}) {
  Connection c(port);
  if (!c.connected()) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  c.send(request_text(method, target, headers));
  auto reply = c.read_reply(method == "HEAD");
  if (!reply) throw std::runtime_error("no answer to " + method + " " + target);
  return *reply;
}

inline std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }

}  // namespace local_api_test
