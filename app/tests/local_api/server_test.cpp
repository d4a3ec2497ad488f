// The local HTTP API as a client sees it, on an ephemeral port of 127.0.0.1 over a real database:
// the answers of the five routes, the layers in front of them (preflight, matching, the limit, the
// key, the method, the time-out), and a server's life: key rotation, restart, and bounded stops.

#include "local_api/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "api_client.h"
#include "local_api/state.h"
#include "platform/open_files_limit.h"
#include "support/eventually.h"
#include "support/inherited_sockets.h"
#include "support/log_capture.h"
#include "sync/clock.h"

namespace {
namespace server_test {

using namespace local_api_test;
using app_lib::local_api::server::LocalApiServer;
using app_lib::local_api::server::ServerOptions;
using namespace std::chrono_literals;
using app_lib::test_support::eventually;

// Has the length and shape of a generated key, 9 + 64 = 73 characters, but is fixed, so the case
// tables can build variants of it.
const std::string kKey = "brsl_lsk_" + std::string(64, 'a');

class LocalApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Runs while the pool, the runtime and the fixture still exist, as the server uses them until it
  // has stopped. Some tests have already called shutdown themselves, so a second call must do no
  // harm. The pointer is null when a test failed before its server was up.
  void TearDown() override {
    if (server) server->shutdown();
  }

  // SetUp has already opened a database with default options. A test that needs a pool of its own
  // size calls this again before `start`, which replaces the folder, the database and the stored
  // key together. Calling it after `start` would leave the server on the earlier pool.
  void open(brisel_core::database::PoolOptions pool_options = {}) {
    folder = app_lib::test_support::scratch_folder("localapi");
    db = open_database(folder, true, pool_options);
    store_key(*db->pool(), kKey);
  }

  // A server on a port the system picks, its limiter on the test's clock.
  void start(ServerOptions options = {}, std::uint16_t port = 0) {
    // Overrides whatever limiter clock the caller set. The clock for request times is the separate
    // `options.clock`, which is passed on as given.
    options.rate_limit.clock = clock;
    auto started = LocalApiServer::start(db->pool(), port, spawn(), options);
    // An ASSERT leaves this function, not the test that called it. After a failure `server` stays
    // as it was, which is null on a first start.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  // Counts each task before passing it on, so a task that runs at once cannot finish while the
  // count still reads zero. The function keeps a pointer to the fixture, so the server has to be
  // stopped before the fixture goes.
  app_lib::local_api::server::BlockingSpawn spawn() {
    return [this](std::move_only_function<void()> task) {
      ++handed_to_pool;
      runtime.spawn_blocking(std::move(task));
    };
  }

  // Waits until the server has read a request and handed it to the blocking pool: from then on it
  // is a request in progress, however slowly the machine gets to it.
  void wait_until_handling() {
    // The count is never reset, so this is meaningful for the first request of a test only.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE, because the ASSERT here ends just this helper.
    ASSERT_TRUE(eventually([&] { return handed_to_pool > 0; })) << "the request never reached its handler";
  }

  // Atomic because the server raises it while the test's thread polls it.
  std::atomic<int> handed_to_pool{0};

  std::uint16_t port() const { return server->port(); }

  // Uses a fresh connection each time. Headers passed in replace the default, so a call that gives
  // its own list carries the key only if it is listed.
  Reply get(const std::string& target, std::vector<std::string> headers = {bearer(kKey)}) { return call(port(), "GET", target, headers); }

  app_lib::shell::Runtime runtime{2};
  fs::path folder;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::unique_ptr<LocalApiServer> server;
  // Time on this clock moves only when a test advances it, so a slow machine cannot open a new
  // limiter window halfway through a test.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
};

TEST_F(LocalApiServerTest, EachLayerAnswersItsOwnFaults) {
  start();
  const std::string none;
  struct Case {
    const char* what;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // The cases show the order of the layers. POST on a meeting route without a key gives 401 and
  // DELETE with the key gives 405, so the key is checked before the method. An unmatched path
  // gives an empty 404 even with the key, whereas a matched route that finds no row gives a 404
  // with a JSON body. The requests stay well below the limiter's 120.
  const std::vector<Case> cases = {
      {"health needs no key", "GET", "/api/v1/health", {}, 200, R"({"status":"ok"})"},
      {"health ignores a wrong key", "GET", "/api/v1/health", {bearer("wrong")}, 200, R"({"status":"ok"})"},
      {"no key", "GET", "/api/v1/meetings", {}, 401, R"({"error":"Missing or invalid API key"})"},
      {"a wrong key", "GET", "/api/v1/meetings", {bearer("wrong")}, 401, R"({"error":"Missing or invalid API key"})"},
      {"the scheme alone", "GET", "/api/v1/meetings", {"Authorization: Bearer "}, 401, R"({"error":"Missing or invalid API key"})"},
      {"the scheme in lower case", "GET", "/api/v1/meetings", {"Authorization: bearer " + kKey}, 401, R"({"error":"Missing or invalid API key"})"},
      {"two spaces after the scheme", "GET", "/api/v1/meetings", {"Authorization: Bearer  " + kKey}, 401, R"({"error":"Missing or invalid API key"})"},
      {"a byte outside visible ASCII", "GET", "/api/v1/meetings", {"Authorization: Bearer " + kKey + "\xc3\xa9"}, 401,
       R"({"error":"Missing or invalid API key"})"},
      {"only the first header counts", "GET", "/api/v1/meetings", {bearer("wrong"), bearer(kKey)}, 401, R"({"error":"Missing or invalid API key"})"},
      {"no such meeting", "GET", "/api/v1/meetings/m-none", {bearer(kKey)}, 404, R"({"error":"Not found"})"},
      {"a blank id names no meeting", "GET", "/api/v1/meetings/%20", {bearer(kKey)}, 404, R"({"error":"Not found"})"},
      {"no summary row", "GET", "/api/v1/meetings/m-review/summary", {bearer(kKey)}, 404, R"({"error":"Not found"})"},
      {"no summary and no meeting", "GET", "/api/v1/meetings/m-none/summary", {bearer(kKey)}, 404, R"({"error":"Not found"})"},
      {"a transcript of no meeting", "GET", "/api/v1/meetings/m-none/transcript", {bearer(kKey)}, 404, R"({"error":"Not found"})"},
      {"a trailing slash names no route", "GET", "/api/v1/meetings/", {bearer(kKey)}, 404, none},
      {"an unknown path", "GET", "/api/v2/health", {}, 404, none},
      {"an unknown tail", "GET", "/api/v1/meetings/m-standup/notes", {bearer(kKey)}, 404, none},
      {"a method on a meeting route without a key", "POST", "/api/v1/meetings", {}, 401, R"({"error":"Missing or invalid API key"})"},
      {"a method on a meeting route with the key", "DELETE", "/api/v1/meetings/m-standup", {bearer(kKey)}, 405, none},
      {"a method on the health route", "PUT", "/api/v1/health", {}, 405, none},
      {"an OPTIONS that is no preflight", "OPTIONS", "/api/v1/health", {}, 405, none},
  };
  for (const auto& c : cases) {
    const Reply r = call(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    // Answers with an empty body are left out, as they have no content whose type could be
    // checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET,HEAD") << c.what;
    }
  }
}

TEST_F(LocalApiServerTest, BadQueriesAndPathsAnswer400InPlainText) {
  start();
  struct Case {
    std::string target;
    std::string body_start;
  };
  // Only the start of each body is compared. `2.5` fails at the point just as `abc` fails at its
  // first letter. 9223372036854775808 is 2 to the 63rd, one more than a signed 64-bit integer
  // holds. %FF is not valid UTF-8 once decoded, and neither is %C3%28, where the first byte
  // announces a continuation byte that the second is not.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/meetings?limit=abc", "Failed to deserialize query string: invalid digit"},
           {"/api/v1/meetings?limit=2.5", "Failed to deserialize query string: invalid digit"},
           {"/api/v1/meetings?limit=", "Failed to deserialize query string: cannot parse integer from empty string"},
           {"/api/v1/meetings?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
           {"/api/v1/meetings?offset=9223372036854775808", "Failed to deserialize query string: number too large"},
           {"/api/v1/meetings/m-standup/transcript?offset=x", "Failed to deserialize query string: "},
           {"/api/v1/meetings/%FF", "Invalid URL: "},
           // The path's fault is reported before the query's.
           {"/api/v1/meetings/%C3%28/transcript?limit=x", "Invalid URL: "},
       }) {
    const Reply r = get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.target << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
  }
  // Unknown keys are ignored, and the health and meeting routes read no query at all.
  EXPECT_EQ(get("/api/v1/meetings?limit=1&Limit=x&other").status, 200);
  EXPECT_EQ(get("/api/v1/meetings/m-standup?limit=x").status, 200);
  EXPECT_EQ(call(port(), "GET", "/api/v1/health?limit=x").status, 200);
}

TEST_F(LocalApiServerTest, TheFiveRoutesAnswerTheirGoldenBodies) {
  start();
  // The expected bodies are compared as text, so the order of the members, the nulls and the form
  // of each time are part of what is fixed here. Adjacent raw strings join into one line of JSON.
  const std::string standup =
      R"({"id":"m-standup","title":"Daily stand-up","created_at":"2026-07-21T09:00:00Z","updated_at":"2026-07-21T09:20:00.250Z",)"
      R"("folder_path":"/home/ann/Brisel/Daily stand-up","platform":"zoom","started_at":"2026-07-21T09:00:05+00:00",)"
      R"("ended_at":"2026-07-21T09:19:58+00:00","diarization_status":"completed","tag":"planning"})";
  const std::string review =
      R"({"id":"m-review","title":"Design review \"Q3\" – ünïcode","created_at":"2026-07-22T14:30:00.123456Z",)"
      R"("updated_at":"2026-07-22T15:00:00Z","folder_path":null,"platform":null,"started_at":null,"ended_at":null,)"
      R"("diarization_status":"pending","tag":null})";
  const std::string empty =
      R"({"id":"m-empty","title":"No lines yet","created_at":"2026-07-20T08:00:00Z","updated_at":"2026-07-20T08:00:00Z",)"
      R"("folder_path":null,"platform":null,"started_at":null,"ended_at":null,"diarization_status":"pending","tag":null})";
  const std::string odd =
      R"({"id":"odd/id?x=1","title":"Odd id","created_at":"2026-07-19T08:00:00Z","updated_at":"2026-07-19T08:00:00Z",)"
      R"("folder_path":null,"platform":null,"started_at":null,"ended_at":null,"diarization_status":"pending","tag":null})";
  const std::string line0 =
      R"({"id":"t-0","meeting_id":"m-standup","transcript":"Is this on?","timestamp":"00:00:00","summary":"old summary",)"
      R"("action_items":"old actions","key_points":"old points","audio_start_time":null,"audio_end_time":null,"duration":null,"speaker_id":null})";
  // Whole seconds keep their decimal point: 1.0 to 3.0 gives a duration of 2.0, where an integer
  // would be written without it.
  const std::string line1 =
      R"({"id":"t-1","meeting_id":"m-standup","transcript":"Good morning, everyone.","timestamp":"00:00:01","summary":null,)"
      R"("action_items":null,"key_points":null,"audio_start_time":1.0,"audio_end_time":3.0,"duration":2.0,"speaker_id":null})";
  const std::string line2 =
      R"({"id":"t-2","meeting_id":"m-standup","transcript":"Then the release.","timestamp":"00:00:07","summary":null,)"
      R"("action_items":null,"key_points":null,"audio_start_time":7.5,"audio_end_time":9.25,"duration":1.75,"speaker_id":"speaker-ann"})";

  struct Case {
    std::string target, body;
  };
  // The list runs from the newest meeting to the oldest: review, stand-up, empty, odd. Limit 2
  // with offset 1 skips the review and gives the next two. `%2B1` decodes to `+1` and is read as
  // 1, and offset -3 acts like 0, so that page is the review alone. A limit of -1 does not act
  // like 0, since the last meeting still appears. The total stays 4 whatever the page holds.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/health", R"({"status":"ok"})"},
           {"/api/v1/meetings", R"({"meetings":[)" + review + "," + standup + "," + empty + "," + odd + R"(],"total":4})"},
           {"/api/v1/meetings?limit=2&offset=1", R"({"meetings":[)" + standup + "," + empty + R"(],"total":4})"},
           {"/api/v1/meetings?limit=0", R"({"meetings":[],"total":4})"},
           {"/api/v1/meetings?limit=-1&offset=3", R"({"meetings":[)" + odd + R"(],"total":4})"},
           {"/api/v1/meetings?limit=%2B1&offset=-3", R"({"meetings":[)" + review + R"(],"total":4})"},
           {"/api/v1/meetings?offset=1000", R"({"meetings":[],"total":4})"},
           {"/api/v1/meetings/m-standup", standup},
           {"/api/v1/meetings/odd%2Fid%3Fx%3D1", odd},
           {"/api/v1/meetings/m-standup/summary",
            R"({"meeting_id":"m-standup","status":"completed","created_at":"2026-07-21T09:21:00Z","updated_at":"2026-07-21T09:21:30.500Z",)"
            R"("error":null,"result":"{\"summary\":\"Ship on Friday.\",\"action_items\":[]}","start_time":"2026-07-21T09:21:00Z",)"
            R"("end_time":"2026-07-21T09:21:30.500Z","chunk_count":2,"processing_time":30.5,"metadata":null,"result_backup":null,)"
            R"("result_backup_timestamp":null})"},
           {"/api/v1/meetings/m-standup/transcript", R"({"transcripts":[)" + line0 + "," + line1 + "," + line2 + R"(],"total":3})"},
           {"/api/v1/meetings/m-standup/transcript?limit=1&offset=1", R"({"transcripts":[)" + line1 + R"(],"total":3})"},
           {"/api/v1/meetings/m-empty/transcript", R"({"transcripts":[],"total":0})"},
       }) {
    const Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
  }
}

TEST_F(LocalApiServerTest, HeadIsGetWithoutBodyAndEveryAnswerAllowsAnyOrigin) {
  start();
  const Reply head = call(port(), "HEAD", "/api/v1/meetings/m-empty", {bearer(kKey)});
  const Reply full = get("/api/v1/meetings/m-empty");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD must announce the length GET would send while sending none of it, so the GET body is
  // fetched for comparison.
  EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(full.header("access-control-allow-origin"), "*");
  EXPECT_EQ(full.header("access-control-expose-headers"), "*");

  // A preflight is answered before routing: no key, no limit, any path.
  const Reply preflight = call(port(), "OPTIONS", "/api/v1/meetings/m-standup",
                               {"Origin: http://example.test", "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: authorization"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
}

TEST_F(LocalApiServerTest, OneWindowOf120RequestsForEveryRouteAndKey) {
  start();
  // The whole count runs over one kept-alive connection, which avoids opening several hundred.
  Connection c(port());
  ASSERT_TRUE(c.connected());
  // Gives 0 when no answer comes, so a dropped connection fails the comparison at the call instead
  // of crashing on an empty reply.
  auto send = [&](const std::string& target, const std::vector<std::string>& headers = {}) {
    c.send(request_text("GET", target, headers, true));
    auto r = c.read_reply();
    return r ? r->status : 0;
  };
  // Unmatched paths and preflights meet no limit; wrong keys count like right ones.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send("/nothing/here"), 404);
  c.send(request_text("OPTIONS", "/api/v1/health", {"Access-Control-Request-Method: GET"}, true));
  ASSERT_EQ(c.read_reply()->status, 200);
  // The counted requests add up to 40 + 40 + 39 = 119, so the single call after these loops is the
  // 120th. The 30 unmatched paths and the preflight before them are left out of the sum.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(send("/api/v1/meetings", {bearer("wrong")}), 401);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(send("/api/v1/meetings/m-standup", {bearer(kKey)}), 200);
  for (int i = 0; i < 39; ++i) ASSERT_EQ(send("/api/v1/health"), 200);
  EXPECT_EQ(send("/api/v1/health"), 200) << "the 120th request is admitted";
  // The whole reply is needed here, not just its status, so the request bypasses `send`.
  const Reply refused = [&] {
    c.send(request_text("GET", "/api/v1/health", {}, true));
    return *c.read_reply();
  }();
  EXPECT_EQ(refused.status, 429) << "the 121st is refused";
  EXPECT_EQ(refused.body, R"({"error":"Rate limit exceeded"})");
  // An absent header reads as an empty string, so this states that no waiting time is announced.
  EXPECT_EQ(refused.header("retry-after"), "");
  EXPECT_EQ(send("/api/v1/meetings/m-standup", {bearer(kKey)}), 429) << "before the key check";

  // The window lasts whole seconds: 59.999 s after it began is still inside it.
  clock->advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(send("/api/v1/health"), 429);
  clock->advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 120; ++i) ASSERT_EQ(send("/api/v1/health"), 200) << "a new window, request " << i + 1;
  EXPECT_EQ(send("/api/v1/health"), 429) << "the refused requests of the last window did not count";
}

TEST_F(LocalApiServerTest, ASlowRequestIsAnswered408AndTheConnectionGoesOn) {
  brisel_core::database::PoolOptions one;
  // A single database connection lets the test block every query by holding it.
  one.max_connections = 1;
  open(one);
  ServerOptions options;
  // No clock is set in these options, so the 300 ms are not tied to a clock the test must advance.
  options.request_timeout = 300ms;
  start(options);
  // While the test holds the pool's one connection, the key check cannot read the settings.
  auto held = db->pool()->acquire();
  ASSERT_TRUE(held);
  Connection c(port());
  c.send(request_text("GET", "/api/v1/meetings", {bearer(kKey)}, true));
  const auto started = std::chrono::steady_clock::now();
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "");
  // A generous bound for a loaded machine; it shows that the answer came from the time-out and not
  // from some much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The late answer of that request is dropped; the next request on the connection is served.
  c.send(request_text("GET", "/api/v1/health", {}, true));
  EXPECT_EQ(c.read_reply()->status, 200);
  { auto release = std::move(*held); }
  // With the database connection returned, the same client connection must serve a meeting. Stray
  // bytes from the dropped answer would show up here as a broken reply.
  c.send(request_text("GET", "/api/v1/meetings/m-empty", {bearer(kKey)}, true));
  r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(R"({"id":"m-empty")", 0), 0u);
}

TEST_F(LocalApiServerTest, ARequestsTimeRunsFromItsFirstByte) {
  // Hides the fixture's clock within this test and drives the request times. `start` still puts
  // the limiter on the fixture's own clock, so advancing this one does not touch the window.
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ServerOptions options;
  options.clock = clock;
  start(options);
  Connection waiting(port());  // connected, sends nothing for now
  Connection slow(port());
  slow.send("GET /api/v1/hea");
  // One timer for two connections: the silent one has none. The wait is needed because the server
  // reads on its own thread; advancing the clock before the timer exists would make its ten
  // seconds begin later.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1; })) << "the first byte starts the time";

  // Sending more does not start it again: ten seconds after the first byte the head is still not
  // complete, and the answer is 408, after which the connection closes.
  clock->advance(9s);
  slow.send("lth HTTP/1.1\r\n");
  // 9 s + 1 s reaches the limit counted from the first byte. If the second piece had restarted the
  // time, just one second would have passed and no answer would come. The head is still
  // unfinished, as its blank line was never sent.
  clock->advance(1s);
  auto r = slow.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(slow.closed_by_server());

  // A connection's wait for a request is not the request's time.
  waiting.send(request_text("GET", "/api/v1/health", {}, true));
  r = waiting.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(LocalApiServerTest, PastItsCapAnIdleConnectionMakesRoomAndABusyServerTakesNoMore) {
  brisel_core::database::PoolOptions one;
  one.max_connections = 1;
  open(one);
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ServerOptions options;
  options.clock = clock;
  // A cap of three, with the pool of one, lets the test fill the server with a handful of
  // requests.
  options.max_connections = 3;
  start(options);

  // Many connections that send nothing; a client that comes after them is served, as an idle one
  // makes room (connections are taken in the order they came, so by its answer all were taken).
  std::vector<std::unique_ptr<Connection>> idle;
  // Far more than the cap of three, so most of these must be closed to make room for those that
  // follow.
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Connection>(port()));
  EXPECT_EQ(call(port(), "GET", "/api/v1/health").status, 200);
  // And the server holds no more than the cap: with that client gone, the listener and the two idle
  // connections left.
  const auto settled = [&] { return server->connections() == 2 && app_lib::test_support::sockets_bound_to(port()).size() == 3; };
  // Two numbers are compared because the server's own count could be right while a closed
  // connection still held its socket. One listener and two connections make three sockets.
  EXPECT_TRUE(eventually(settled)) << server->connections() << " connections, " << app_lib::test_support::sockets_bound_to(port()).size() << " sockets";

  // Three requests waiting for the database fill the server (each newcomer pushing out an idle
  // connection, which has waited longer); a fourth connection is closed unanswered instead of held.
  clock->advance(1s);
  auto held = std::make_optional(std::move(*db->pool()->acquire()));
  std::vector<std::unique_ptr<Connection>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Connection>(port()));
    busy.back()->send(request_text("GET", "/api/v1/meetings/m-empty", {bearer(kKey)}, true));
  }
  // A timer runs for each request that has begun, so three timers mean that all three places are
  // busy and no idle connection is left to push out. On this clock none of them can time out
  // meanwhile.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 3; })) << "three requests under way";
  Connection turned_away(port());
  EXPECT_TRUE(turned_away.closed_by_server());
  // Returns the pool's single connection, after which the three waiting requests can use it in
  // turn.
  held.reset();
  for (auto& c : busy) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// How many connections wait in the accept queue of the listener on 127.0.0.1:`port`.
std::optional<unsigned long> waiting_to_be_taken(std::uint16_t port) {
  // Linux lists its IPv4 TCP sockets here as text. If the file cannot be opened, the reads fail
  // and the result is empty, which a caller must not take for zero.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the line of column titles.
  std::getline(table, line);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    // The fifth field holds the send and receive queues as two hexadecimal numbers with a colon
    // between them, so 00000000:00000003 gives 3. State 0A is a listening socket, which sets the
    // listener apart from connections on the same local address.
    fields >> slot >> local >> remote >> state >> queues;
    // A listener's receive queue is its accept queue.
    if (local == wanted && state == "0A") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST_F(LocalApiServerTest, ASlowHeaderAttackLeavesHealthAnsweringAnotherClientWithinASecond) {
  // Client and server ends both live in this process, so 1,100 connections can take up to 2,200
  // descriptors besides those already open. The test is skipped where the system does not grant
  // enough.
  const auto limit = app_lib::platform::raise_open_files_limit();
  if (!limit || limit->now < 2500) GTEST_SKIP() << "the attack needs some 2,300 open files";
  // The request time-out never frees a slot: on this clock no time passes.
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ServerOptions options;
  options.clock = clock;
  start(options);

  // One local process holds 1,100 connections, each with a request head it never finishes.
  std::vector<std::unique_ptr<Connection>> attack;
  // The header line is never ended, so the server cannot finish reading the head and has nothing
  // to answer.
  for (int i = 0; i < 1100; ++i) {
    attack.push_back(std::make_unique<Connection>(port()));
    attack.back()->send("GET /api/v1/health HTTP/1.1\r\nX-Slow: ");
  }
  // Every one of them has been taken from the accept queue (kept, or closed for a later one)...
  ASSERT_TRUE(eventually([&] { return waiting_to_be_taken(port()) == 0ul; })) << waiting_to_be_taken(port()).value_or(999) << " still waiting";
  // The cap was left at its default, so it is read from fresh options instead of being repeated as
  // a number.
  EXPECT_EQ(server->connections(), ServerOptions{}.max_connections);

  // ... and another client is answered at once, while the attack still holds the server full.
  const auto asked = std::chrono::steady_clock::now();
  // The time measured includes connecting, so a long wait in the accept queue would count against
  // the second.
  Connection other(port());
  other.send(request_text("GET", "/api/v1/health"));
  auto r = other.read_reply();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 1s);
  // The newcomer must have taken the place of a held connection and not an extra one beyond the
  // cap.
  EXPECT_LE(server->connections(), ServerOptions{}.max_connections);
}

TEST_F(LocalApiServerTest, NoProgramTheApplicationStartsInheritsItsSockets) {
  start();
  Connection c(port());
  // The connection is kept alive so that the server's end is still open when the sockets are
  // listed.
  c.send(request_text("GET", "/api/v1/health", {}, true));
  ASSERT_EQ(c.read_reply()->status, 200);
  const auto ours = app_lib::test_support::sockets_bound_to(port());
  // The client's own end is bound to another port, so it is not among these two.
  ASSERT_EQ(ours.size(), 2u) << "the listener and the connection it took";
  // Sockets are compared by inode, which stays the same in a child process whatever descriptor
  // number it has there.
  for (ino_t inode : app_lib::test_support::sockets_a_child_inherits()) EXPECT_FALSE(ours.contains(inode)) << inode;
}

TEST_F(LocalApiServerTest, ANewKeyCountsFromTheNextRequestWithoutARestart) {
  start();
  EXPECT_EQ(get("/api/v1/meetings/m-empty").status, 200);
  const std::string next = app_lib::local_api::auth::generate_api_key();
  store_key(*db->pool(), next);
  // The old key, valid one call earlier, is refused while the same server keeps running, so the
  // stored digest is read again for each request and not remembered from the start.
  EXPECT_EQ(get("/api/v1/meetings/m-empty").status, 401);
  EXPECT_EQ(get("/api/v1/meetings/m-empty", {bearer(next)}).status, 200);
}

TEST_F(LocalApiServerTest, StopClosesIdleConnectionsAtOnceFreesThePortAndAStartTakesItAgain) {
  start();
  const std::uint16_t first_port = port();
  Connection idle(first_port);
  idle.send(request_text("GET", "/api/v1/health", {}, true));
  ASSERT_EQ(idle.read_reply()->status, 200);
  Connection silent(first_port);  // connected, never sent a byte
  ASSERT_TRUE(silent.connected());
  // The client sees itself connected while its connection may still sit in the accept queue.
  // Waiting until the server counts both makes sure the stop has to deal with two connections it
  // holds.
  ASSERT_TRUE(eventually([&] { return server->connections() == 2; })) << "both connections taken by the server";

  const auto started = std::chrono::steady_clock::now();
  server->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "idle keep-alive connections do not hold a stop";
  // Bounds the checks below, so a connection the server forgot to close fails the test instead of
  // blocking it for long.
  idle.timeout(2s);
  silent.timeout(2s);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_FALSE(Connection(first_port).connected()) << "nothing listens after the stop";

  // The server closed its connections first, so the system may still keep remnants of them on this
  // port. The new listener must be able to bind in spite of that.
  start({}, first_port);
  EXPECT_EQ(port(), first_port);
  EXPECT_EQ(call(port(), "GET", "/api/v1/health").status, 200);
}

TEST_F(LocalApiServerTest, StopLetsARequestInProgressFinishWithinTheDrainTime) {
  brisel_core::database::PoolOptions one;
  one.max_connections = 1;
  open(one);
  start();
  // Kept in an optional so that the test can give the connection back at a chosen moment with
  // reset().
  auto held = std::make_optional(std::move(*db->pool()->acquire()));
  Connection busy(port());
  busy.send(request_text("GET", "/api/v1/meetings/m-empty", {bearer(kKey)}, true));
  ASSERT_NO_FATAL_FAILURE(wait_until_handling());  // the request waits for the database
  // The stop blocks until the request is done, so it runs on another thread while the test looks
  // on and later lets the request go.
  auto stopped = std::async(std::launch::async, [this] { server->shutdown(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "a stop waits for the request in progress";
  EXPECT_FALSE(Connection(port()).connected()) << "but takes no new connection meanwhile";
  // From here the request can finish, and with it the stop that waits for it.
  held.reset();
  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The client asked to keep the connection, but a stopping server announces that it closes it
  // after this answer.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST_F(LocalApiServerTest, AStopNeverWaitsLongerThanTheDrainTime) {
  brisel_core::database::PoolOptions one;
  one.max_connections = 1;
  open(one);
  ServerOptions options;
  options.drain_timeout = 300ms;
  start(options);
  // Held to the end of the test, so the request cannot finish and only the drain time can end the
  // stop.
  auto held = db->pool()->acquire();
  Connection stuck(port());
  stuck.send(request_text("GET", "/api/v1/meetings", {bearer(kKey)}, true));
  ASSERT_NO_FATAL_FAILURE(wait_until_handling());
  const auto started = std::chrono::steady_clock::now();
  server->shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the stop did wait for the request; it sits a little under the 300
  // ms set above to allow for timing differences. The upper bound is wide for slow machines.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  stuck.timeout(2s);
  EXPECT_FALSE(stuck.read_reply()) << "the connection was closed without an answer";
}

TEST_F(LocalApiServerTest, APortThatAnotherSocketHoldsIsRefusedWithTheSystemsReason) {
  app_lib::test_support::LogCapture log;
  start();
  // Calls the server's own start instead of the fixture's, which would end in a failed ASSERT and
  // not give the error to compare.
  auto second = LocalApiServer::start(db->pool(), port(), spawn());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  EXPECT_EQ(log.count("Failed to bind local API server to 127.0.0.1:" + std::to_string(port()) + ": Address already in use"), 1u);
  EXPECT_EQ(call(port(), "GET", "/api/v1/health").status, 200) << "the first server is untouched";
}

// Finds this process's listening socket on `port` and shuts it down under the server, as a
// failing network stack would.
void break_listener(std::uint16_t port) {
  // Walks the open descriptors of this process, whose file names are their numbers. The walk's own
  // directory handle is among them and is passed over below, as it is not a socket.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    // Connections taken by the listener share its local port, so the port alone would match them
    // too. This option is set just for sockets that listen.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    // Shut down and not closed: the descriptor still belongs to the server, which will close it
    // itself. Closing it here would free the number for some other file, and the server's later
    // close would hit that one.
    if (ntohs(addr.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

TEST_F(LocalApiServerTest, AListenerThatFailsByItselfNoLongerCountsAsRunning) {
  app_lib::test_support::LogCapture log;
  // A slot of the test's own, as the running state belongs to the slot and not to the bare server
  // the fixture starts. It is declared after the log capture, so it is destroyed while the capture
  // still exists.
  app_lib::local_api::state::LocalApiRuntimeState slot;
  ASSERT_TRUE(slot.start(runtime, db->pool(), 0));
  const auto bound = slot.running_port();
  ASSERT_TRUE(bound);
  break_listener(*bound);
  // The port is given up on the server's own thread, which logs the error and the stop around it.
  const auto settled = [&] {
    // All three signs are polled together, because they appear one after another on another thread
    // and a check of a single one could run ahead of the rest.
    return !slot.running_port() && log.count_starting("Local API server error: ") == 1u && log.count("Local API server stopped") == 1u;
  };
  EXPECT_TRUE(eventually(settled)) << "the port given up, its error and the stop logged";
  // Repeats the conditions one at a time, so that a failure names the one that did not hold.
  EXPECT_EQ(slot.running_port(), std::nullopt);
  EXPECT_EQ(log.count_starting("Local API server error: "), 1u);
  EXPECT_EQ(log.count("Local API server stopped"), 1u);
  // Stopping after the server has ended by itself must still work and must not log a second stop.
  slot.stop();
  EXPECT_EQ(log.count("Local API server stopped"), 1u) << "logged once";
}

}  // namespace server_test
}  // namespace
