// The loopback media listener as a player and as a hostile local process reach it: files served
// whole and in ranges only with the token and the listener's own Host, a deadline for each request
// head, a bound on the connections it holds, and idle connections that cost the rest of the
// program nothing.

#include "shell/asset_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "platform/open_files_limit.h"
#include "shell/ipc_entry.h"
#include "shell/plugins.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/http_connection.h"
#include "support/inherited_sockets.h"
#include "support/threaded_window_host.h"
#include "sync/clock.h"

namespace {
namespace asset_server_test {

using namespace app_lib;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Connection;
using test_support::eventually;
namespace fs = std::filesystem;

std::string encoded(const fs::path& path) {
  std::string out;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class MediaListener : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::scratch_folder("media");
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "audio.mp4") << "0123456789";
    std::ofstream(root / "outside.txt") << "not yours";
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(root);
  }

  void start(shell::AssetServerOptions options = {}) {
    auto started = shell::AssetServer::start([this] { return fs::path(root / "data"); }, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
  }

  // The path part of a file's address under the listener's prefix.
  std::string target_of(const fs::path& file) const { return server->url_prefix().substr(server->origin().size()) + encoded(file); }
  std::string host() const { return server->origin().substr(std::string("http://").size()); }
  std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {}) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    return text + "\r\n";
  }

  fs::path root;
  std::unique_ptr<shell::AssetServer> server;
  std::uint16_t port = 0;
};

TEST_F(MediaListener, ServesFilesInRangesOnlyWithTheTokenAndItsOwnHost) {
  start();
  const std::string file = target_of(root / "data" / "audio.mp4");
  const std::string token_prefix = server->url_prefix().substr(server->origin().size());
  struct Case {
    const char* why;
    std::string text;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the whole file", request("GET", file), 200, "0123456789"},
      {"a range", request("GET", file, {"Range: bytes=2-4"}), 206, "234"},
      {"a range past the end", request("GET", file, {"Range: bytes=20-"}), 416, ""},
      {"a file outside the data folder", request("GET", target_of(root / "outside.txt")), 403, ""},
      {"no token", request("GET", "/" + encoded(root / "data" / "audio.mp4")), 403, "forbidden"},
      {"a wrong token", request("GET", "/" + std::string(64, 'a') + "/" + encoded(root / "data" / "audio.mp4")), 403, "forbidden"},
      {"another Host", "GET " + file + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n", 403, "forbidden"},
      {"a write", request("POST", file), 405, "only GET and HEAD"},
  };
  // One keep-alive connection carries them all, one after another.
  Connection c(port);
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    c.send(k.text);
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << k.why;
    EXPECT_EQ(reply->status, k.status) << k.why;
    if (!k.body.empty()) {
      EXPECT_EQ(reply->body, k.body) << k.why;
    }
  }
  c.send(request("HEAD", file));
  auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(head->header("accept-ranges"), "bytes");
  c.send(request("GET", file, {"Range: bytes=9-", "Connection: close"}));
  EXPECT_EQ(c.read_reply()->body, "9");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(MediaListener, AHeadNotCompleteByItsDeadlineEndsTheConnection) {
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  shell::AssetServerOptions options;
  options.clock = clock;
  options.head_timeout = 15s;
  start(options);
  const std::string file = target_of(root / "data" / "audio.mp4");

  // A head sent a byte at a time never completes within its time.
  Connection slow(port);
  slow.send(request("GET", file).substr(0, 20));
  // A served connection waits for its next head on the same terms.
  Connection served(port);
  served.send(request("GET", file));
  ASSERT_EQ(served.read_reply()->status, 200);
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 2; })) << "both connections wait for a head";

  clock->advance(14s);
  slow.send(request("GET", file).substr(20, 5));
  clock->advance(1s);
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(served.closed_by_server());

  // A head that arrives in time is answered, whatever the clock does afterwards.
  Connection quick(port);
  quick.send(request("GET", file, {"Connection: close"}));
  EXPECT_EQ(quick.read_reply()->body, "0123456789");
}

TEST_F(MediaListener, PastItsCapTheLongestIdleConnectionMakesRoom) {
  shell::AssetServerOptions options;
  options.max_connections = 4;
  start(options);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Connection>(port));
  EXPECT_TRUE(eventually([&] { return server->connections() == 4; })) << server->connections();

  // A player that comes now is served at once.
  Connection player(port);
  player.send(request("GET", target_of(root / "data" / "audio.mp4"), {"Connection: close"}));
  auto reply = player.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "0123456789");
  // The listener and four connections are all the sockets it holds.
  const auto settled = [&] { return server->connections() <= 4 && test_support::sockets_bound_to(port).size() <= 5; };
  EXPECT_TRUE(eventually(settled)) << server->connections() << " connections, " << test_support::sockets_bound_to(port).size() << " sockets";
}

TEST_F(MediaListener, NoProgramTheApplicationStartsInheritsItsSockets) {
  start();
  Connection c(port);
  c.send(request("GET", target_of(root / "data" / "audio.mp4")));
  ASSERT_EQ(c.read_reply()->status, 200);
  const auto ours = test_support::sockets_bound_to(port);
  ASSERT_EQ(ours.size(), 2u) << "the listener and the connection it took";
  for (ino_t inode : test_support::sockets_a_child_inherits()) EXPECT_FALSE(ours.contains(inode)) << inode;
}

// A local process that opens hundreds of connections and sends nothing.
TEST(MediaListenerUnderIdleConnections, CommandsPluginsAndLargeRequestsStillAnswerAtOnce) {
  ASSERT_TRUE(platform::raise_open_files_limit());
  test_support::CommandHarness h([](ipc::CommandTable& t) {
    t.add(ipc::command("api_ask", ipc::Mode::Async, ipc::Area::SessionPage, [] { return 1; }));
    t.add(ipc::command("get_transcription_status", ipc::Mode::Sync, ipc::Area::Shell, [](json tag) { return tag; }, "tag"));
  });
  const fs::path data = h.data_dir();
  fs::create_directories(data);
  std::ofstream(data / "audio.mp4") << "0123456789";
  auto started = shell::AssetServer::start([data] { return data; });
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  const auto port = static_cast<std::uint16_t>(std::stoi(server.origin().substr(server.origin().rfind(':') + 1)));

  const std::size_t pool_before = h.runtime().blocking_threads();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }

  // A player that comes after them is served (the listener takes connections in the order they
  // came, so by then it has taken every idle one).
  Connection player(port);
  const std::string target = server.url_prefix().substr(server.origin().size()) + encoded(data / "audio.mp4");
  player.send("GET " + target + " HTTP/1.1\r\nHost: " + server.origin().substr(7) + "\r\nConnection: close\r\n\r\n");
  auto reply = player.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "0123456789");
  // Every idle connection has been taken, and none holds a thread of the run time's pools.
  EXPECT_LE(h.runtime().blocking_threads(), pool_before);
  EXPECT_LE(server.connections(), shell::AssetServerOptions{}.max_connections);

  test_support::ThreadedWindowHost windows;
  h.app().set_window_host(&windows);
  auto stores = std::make_shared<shell::Stores>(h.data_dir());
  shell::IpcEntry entry(h.app(), h.table(), context::AccessAuthority::configured(), shell::default_plugins(h.app(), stores));
  std::shared_ptr<void> finally(nullptr, [&](void*) {
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  });
  // As the page's bridge hands them over: on the main thread, while the idle connections stay
  // open. Idle connections that each held a thread of the blocking pool kept all of these waiting
  // for their minute of idle time; the limit here is generous, to end a test gone wrong, and an
  // answer comes at once.
  auto answer = [&](const json& request) -> std::optional<ipc::Reply> {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto reply = promise->get_future();
    windows.run([&] { entry.receive("main", true, request.dump(), ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); })); });
    if (reply.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return reply.get();
  };
  EXPECT_EQ(answer({{"cmd", "api_ask"}, {"args", json::object()}}), ipc::Reply(1)) << "an asynchronous command";
  EXPECT_EQ(answer({{"cmd", "plugin:store|set"}, {"args", {{"path", "p.json"}, {"key", "k"}, {"value", 1}}}}), ipc::Reply(nullptr))
      << "a plugin call";
  const std::string large(70 * 1024, 'x');
  EXPECT_EQ(answer({{"cmd", "get_transcription_status"}, {"args", {{"tag", large}}}}), ipc::Reply(json(large))) << "a request over 64 KiB";
}

}  // namespace asset_server_test
}  // namespace
