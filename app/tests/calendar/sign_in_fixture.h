// The calendar connection tests' set-up: the command harness with a database and an in-memory
// secret store, the stand-in provider, a launcher script playing the browser (it follows the
// consent address with curl, or only notes it while a "hold" file exists), the credentials in the
// environment, a manual clock, and every log line kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/links.h"
#include "calendar/microsoft_state.h"
#include "calendar/seams.h"
#include "calendar/state.h"
#include "database/manager.h"
#include "fake_provider.h"
#include "log/log.h"
#include "log/scope.h"
#include "secrets/secret_store.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "sync/clock.h"

namespace app_lib::calendar::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline json answer(const ipc::Reply& reply) { return reply ? *reply : json{"err", reply.error()}; }

using brisel_core::test_support::read_file;

// The TCP ports this process listens on: sockets of our own descriptors in LISTEN state.
inline std::set<int> own_listening_ports() {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = h.open_database();
    ASSERT_TRUE(db);
    secrets = h.use_memory_secrets();
    auto seams = std::make_shared<CalendarSeams>();
    seams->clock = clock;
    seams->endpoints_base = provider.base_url();
    ASSERT_TRUE(h.app().state().manage(seams));
    ASSERT_TRUE(h.app().state().manage(std::make_shared<state::CalendarOAuthState>()));
    ASSERT_TRUE(h.app().state().manage(std::make_shared<microsoft_state::MicrosoftCalendarOAuthState>()));

    launcher = h.root() / "browser.sh";
    std::ofstream(launcher) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n"
                            << "[ -e '" << hold().string() << "' ] && exit 0\n"
                            << "exec curl -s -L -o /dev/null --max-time 60 \"$1\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    api::links::set_url_opener_program(launcher.string());

    set_credentials();

    log_scope.emplace("trace", [this](brisel_core::log::Level, std::string_view target, std::string_view message) {
      std::lock_guard guard(log_mutex);
      log_lines.push_back(std::string(target) + " " + std::string(message));
    });
  }

  void TearDown() override {
    log_scope.reset();
    api::links::set_url_opener_program(std::nullopt);
    for (const char* name : {"BRISEL_GOOGLE_CLIENT_ID", "BRISEL_GOOGLE_CLIENT_SECRET", "BRISEL_MICROSOFT_CLIENT_ID"}) unsetenv(name);
  }

  // The three credentials, set.
  static void set_credentials() {
    setenv("BRISEL_GOOGLE_CLIENT_ID", "cid-google", 1);
    setenv("BRISEL_GOOGLE_CLIENT_SECRET", "sec-google-secret", 1);
    setenv("BRISEL_MICROSOFT_CLIENT_ID", "cid-microsoft", 1);
  }

  fs::path opened() const { return h.root() / "opened.txt"; }
  fs::path hold() const { return h.root() / "hold"; }
  // The consent addresses the launcher was given.
  std::vector<std::string> opened_urls() const {
    std::vector<std::string> urls;
    std::istringstream in(read_file(opened()));
    for (std::string line; std::getline(in, line);) urls.push_back(line);
    return urls;
  }
  std::string logs() {
    std::lock_guard guard(log_mutex);
    std::string all;
    for (const auto& line : log_lines) all += line + "\n";
    return all;
  }
  // Every byte SQLite wrote: the database file and its write-ahead log.
  std::string database_bytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal"}) all += read_file(db->pool()->path() + suffix);
    return all;
  }

  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets;
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  FakeProvider provider;
  fs::path launcher;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  std::optional<brisel_core::log::Scope> log_scope;
};

}  // namespace app_lib::calendar::test
