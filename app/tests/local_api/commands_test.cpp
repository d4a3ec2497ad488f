// The settings page's commands for the local API, called as the page calls them, and the start-up
// step: what each stores, what the status then reads, and what a client of the API then meets.

#include "local_api/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "api_client.h"
#include "database/repositories/local_api_settings.h"
#include "database/state.h"
#include "support/log_capture.h"

namespace {
namespace commands_test {

using namespace local_api_test;
using app_lib::local_api::state::LocalApiRuntimeState;
using brisel_core::database::repositories::local_api_settings::LocalApiSettingsRepository;
namespace commands = app_lib::local_api::commands;

// Holds a port as another program would.
class PortHolder {
 public:
  // The port in the address stays zero, so the system picks a free one, and getsockname reads back
  // which. Listening keeps it occupied until the destructor closes the socket.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class LocalApiCommands : public ::testing::Test {
 protected:
  // The database sits in the harness's data folder with the fixture meetings loaded but no
  // settings row. Both states are handed to the app here, as the commands look them up there. The
  // member initializers below have already run, so `runtime` exists by now.
  LocalApiCommands() : h(commands::register_commands) {
    db = open_database(h.data_dir(), true);
    EXPECT_TRUE(h.app().state().manage(std::make_shared<app_lib::state::AppState>(app_lib::state::AppState{db})));
    EXPECT_TRUE(h.app().state().manage(runtime));
  }
  // Stops a server the test left running while the database and the harness still exist; members
  // are destroyed only after this body.
  ~LocalApiCommands() override { runtime->stop(); }

  // For a call that must succeed. The error is read only when the expectation fails, since gtest
  // evaluates the streamed text only then. After a failure the test goes on with a null value.
  nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = h.call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? *reply : nlohmann::json();
  }
  // The counterpart for a call that must fail: it returns the error text, or an empty string if
  // the command succeeded after all, so the comparison that follows fails too.
  std::string fails(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = h.call(name, std::move(args));
    EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
    return reply ? std::string() : reply.error().get<std::string>();
  }
  // Reads the stored settings past the commands. An empty optional means no row. The result is
  // dereferenced unchecked, so this needs an open pool.
  std::optional<brisel_core::database::models::LocalApiSettings> row() { return *LocalApiSettingsRepository::get(*db->pool()); }
  // Goes over a real connection, so it throws when nothing listens on the port instead of
  // returning a status.
  int meetings_status(std::uint16_t port, const std::string& key) { return call(port, "GET", "/api/v1/meetings", {bearer(key)}).status; }

  app_lib::test_support::CommandHarness h;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::shared_ptr<LocalApiRuntimeState> runtime = std::make_shared<LocalApiRuntimeState>();
};

TEST_F(LocalApiCommands, OffByDefaultAndReadingTheStatusWritesNothing) {
  // These are the defaults shown when there is no row; the check after it proves that reading them
  // did not create one.
  EXPECT_EQ(ok("api_get_local_api_status"),
            (nlohmann::json{{"enabled", false}, {"running", false}, {"port", 4757}, {"has_api_key", false}, {"key_created_at", nullptr}}));
  EXPECT_EQ(row(), std::nullopt);
}

TEST_F(LocalApiCommands, EnablingMakesAKeyOnceAndServesOnTheStoredPort) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(ok("api_set_local_api_port", {{"port", port}}), nullptr);
  EXPECT_EQ(ok("api_get_local_api_status")["port"], port) << "while off, only the stored port changes";
  EXPECT_FALSE(Connection(port).connected());

  // The full key is handed out in this one answer. Later enables return null because only its
  // digest is kept.
  const auto key = ok("api_enable_local_api");
  ASSERT_TRUE(key.is_string());
  const std::string first = key.get<std::string>();
  EXPECT_EQ(first.size(), 73u);
  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->port, port);
  EXPECT_EQ(stored->hashed_api_key, app_lib::local_api::auth::hash_api_key(first)) << "only the digest is stored";
  ASSERT_TRUE(stored->key_created_at);
  const auto status = ok("api_get_local_api_status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(status["has_api_key"], true);
  EXPECT_EQ(status["key_created_at"], brisel_core::database::to_json_text(*stored->key_created_at));
  EXPECT_EQ(status["key_created_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(meetings_status(port, first), 200);

  // Enabling again keeps the key and shows none; so does enabling after disabling.
  EXPECT_EQ(ok("api_enable_local_api"), nullptr);
  EXPECT_EQ(meetings_status(port, first), 200);
  EXPECT_EQ(ok("api_disable_local_api"), nullptr);
  EXPECT_FALSE(Connection(port).connected()) << "disabling stops the server";
  EXPECT_EQ(ok("api_get_local_api_status")["running"], false);
  EXPECT_EQ(row()->hashed_api_key, app_lib::local_api::auth::hash_api_key(first)) << "the key stays";
  EXPECT_EQ(ok("api_enable_local_api"), nullptr);
  EXPECT_EQ(meetings_status(port, first), 200);
}

TEST_F(LocalApiCommands, PortsOutsideTheRangeAreRefusedBeforeAnythingIsStored) {
  // The values are 64-bit so that 65536 and -1 reach the command as they are instead of wrapping
  // round in a 16-bit port. 1023 and 65536 lie just outside the range, and the loop below takes
  // both of its ends.
  for (std::int64_t port : {1023, 65536, 0, -1}) {
    EXPECT_EQ(fails("api_set_local_api_port", {{"port", port}}), "Port must be between 1024 and 65535") << port;
  }
  EXPECT_EQ(row(), std::nullopt);
  for (std::int64_t port : {1024, 65535}) {
    EXPECT_EQ(ok("api_set_local_api_port", {{"port", port}}), nullptr);
    // The server is off, so these ports are stored without being bound; it does not matter whether
    // they are free.
    EXPECT_EQ(row()->port, port);
  }
}

TEST_F(LocalApiCommands, MovingARunningServerToATakenPortLeavesItOnButNotRunning) {
  ok("api_set_local_api_port", {{"port", free_port()}});
  ok("api_enable_local_api");
  PortHolder other;
  // The port is stored before the restart is tried. The failure therefore leaves the new port in
  // the settings and the server enabled but stopped, which is what the status below must show.
  const std::string error = fails("api_set_local_api_port", {{"port", other.port()}});
  EXPECT_EQ(error, "Port updated but failed to restart server: Address already in use");
  const auto status = ok("api_get_local_api_status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["port"], other.port());

  // A move to a free port brings it back, with its new port and a fresh window.
  const std::uint16_t next = free_port();
  // Being enabled is what counts here, not running: setting a port starts the server again even
  // though the last attempt left none up.
  EXPECT_EQ(ok("api_set_local_api_port", {{"port", next}}), nullptr);
  EXPECT_EQ(ok("api_get_local_api_status")["running"], true);
  EXPECT_EQ(call(next, "GET", "/api/v1/health").status, 200);
}

TEST_F(LocalApiCommands, ANewKeyWorksAtOnceAndTheOldOneNoLonger) {
  // While off: the row is made, off, on the default port.
  const auto made = ok("api_regenerate_local_api_key");
  ASSERT_TRUE(made.is_string());
  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  EXPECT_EQ(stored->port, 4757);
  EXPECT_EQ(ok("api_get_local_api_status")["has_api_key"], true);

  const std::uint16_t port = free_port();
  ok("api_set_local_api_port", {{"port", port}});
  EXPECT_EQ(ok("api_enable_local_api"), nullptr) << "a key exists already";
  EXPECT_EQ(meetings_status(port, made.get<std::string>()), 200);
  const auto replaced = ok("api_regenerate_local_api_key").get<std::string>();
  EXPECT_NE(replaced, made.get<std::string>());
  // The server was not restarted between the two calls, so the changed row alone turns the old key
  // away.
  EXPECT_EQ(meetings_status(port, made.get<std::string>()), 401);
  EXPECT_EQ(meetings_status(port, replaced), 200);
  // Not strictly greater, because two keys made in quick succession may carry the same time.
  EXPECT_GE(*row()->key_created_at, *stored->key_created_at);
}

TEST_F(LocalApiCommands, AFailingDatabaseIsReportedWithTheCommandsOwnBeginning) {
  // Every call below now fails at its first use of the database, so each prefix shows where that
  // is: enabling and setting the port fail while loading, disabling and replacing the key while
  // writing.
  db->pool()->close();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix. The rest of the message is left open.
  EXPECT_EQ(fails("api_get_local_api_status").rfind("Failed to load local API settings: ", 0), 0u);
  EXPECT_EQ(fails("api_enable_local_api").rfind("Failed to load local API settings: ", 0), 0u);
  EXPECT_EQ(fails("api_disable_local_api").rfind("Failed to disable local API: ", 0), 0u);
  EXPECT_EQ(fails("api_set_local_api_port", {{"port", 5000}}).rfind("Failed to load local API settings: ", 0), 0u);
  EXPECT_EQ(fails("api_regenerate_local_api_key").rfind("Failed to store API key: ", 0), 0u);
}

TEST_F(LocalApiCommands, StartUpBringsTheServerBackOnlyWhenTheUserLeftItOn) {
  app_lib::test_support::LogCapture log;
  commands::maybe_autostart(h.app());
  EXPECT_EQ(runtime->running_port(), std::nullopt) << "no row: off";

  PortHolder other;
  // Written through the repository because the commands would try to start the server themselves.
  // This leaves the state a previous run would have left: enabled, with a port that is taken.
  ASSERT_TRUE(LocalApiSettingsRepository::set_port(*db->pool(), other.port()));
  ASSERT_TRUE(LocalApiSettingsRepository::set_enabled(*db->pool(), true));
  commands::maybe_autostart(h.app());
  // A failed start at launch has no caller to answer, so it shows in the log and in the status,
  // and the application goes on.
  EXPECT_EQ(log.count("Failed to autostart local API on startup: Address already in use"), 1u);
  EXPECT_EQ(ok("api_get_local_api_status")["running"], false);

  // On and no key stored: it serves, and refuses every meeting request.
  const std::uint16_t port = free_port();
  ASSERT_TRUE(LocalApiSettingsRepository::set_port(*db->pool(), port));
  // The failed attempt must not block a later one on the same runtime state.
  commands::maybe_autostart(h.app());
  EXPECT_EQ(runtime->running_port(), port);
  // With no digest stored there is nothing a key could match, so the request is refused, while
  // health stays open.
  EXPECT_EQ(meetings_status(port, "anything"), 401);
  EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);

  commands::stop_at_exit(h.app());
  EXPECT_FALSE(Connection(port).connected());
}

}  // namespace commands_test
}  // namespace
