// The delivery worker against receivers on 127.0.0.1, retries on a manual clock.

#include "sharing/delivery_worker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <tuple>

#include "database/repositories/webhook_delivery.h"
#include "database/repositories/webhooks.h"
#include "database/row_fixture.h"
#include "python_hmac.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/raw_receiver.h"

namespace {
namespace delivery_worker_integration_test {

using namespace brisel_core;
using namespace std::chrono_literals;
using database::models::Webhook;
using database::models::WebhookDelivery;
using database::repositories::webhook_delivery::WebhookDeliveriesRepository;
using database::repositories::webhooks::WebhooksRepository;
using database::row_test::ok;
using sharing::delivery_worker::retry_delay;
using test_support::RawReceiver;
namespace worker_ns = sharing::delivery_worker;

// A port nothing listens on: bound once, then closed.
int closed_port() {
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one. The socket
  // is bound but never put into listening, and closing it gives the number back, so a connection
  // there is refused as long as nothing else takes the port in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Read and written by getsockname: it must hold the buffer's size on the way in.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; without the conversion the URL built from it
  // would name another port on a little-endian machine.
  return ntohs(addr.sin_port);
}

// The process's peak resident size so far, in KiB.
long peak_rss_kib() {
  // A line reads like "VmHWM:   51200 kB": substr(6) drops the six characters of the label, and
  // stol skips the blanks and stops at the unit. The figure is a high-water mark, so memory freed
  // later does not lower it. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Runs the worker with real threads, sockets and database rows, but lets its retries wait on a
// clock that moves when a test advances it. A test starts an attempt, waits in real time for the
// row to show the result, waits until the retry's timer is set, and then advances the clock by the
// back-off.
class DeliveryWorker : public database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    auto w = std::make_shared<worker_ns::Worker>();
    // The fixture owns the pool; every task has ended (TearDown) before it goes.
    w->pool = std::shared_ptr<database::Pool>(&pool(), [](database::Pool*) {});
    // The same store that webhook() creates its hooks with, so the worker can find the secrets of
    // hooks made by a test.
    w->secrets = secrets;
    w->clock = clock;
    // Threads are collected, not detached, so that join_tasks can wait for them. The lock is
    // needed because a running task may start another while the test's thread is in here or in
    // join_tasks.
    w->spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mutex);
      tasks.emplace_back(std::move(task));
    };
    // Two pointers to one object: tests pass `worker` to the functions under test, and TearDown
    // reaches the clock through `held`.
    worker = w;
    held = w;
  }
  void TearDown() override {
    // Must come before the clock is let go, since a task still running may be reading the worker's
    // clock pointer.
    join_tasks();
    // A retry left waiting on the manual clock holds the worker, which holds the clock: a cycle
    // that would outlive the fixture, its timers naming a pool and a fixture already gone. Let go,
    // the clock, its timers and the worker end with the fixture.
    held->clock.reset();
  }

  // Waits for every task started so far, and those they start.
  void join_tasks() {
    // One pass is not enough: a task may start others while it is being joined. Those are in
    // `tasks` by the time its join returns, so the next pass picks them up, and an empty batch
    // means none is left.
    while (true) {
      std::vector<std::thread> batch;
      {
        // The lock covers the swap alone. Held during the joins, it would block a task that is
        // trying to spawn another, and both threads would wait forever.
        std::lock_guard lock(tasks_mutex);
        batch.swap(tasks);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

  Webhook webhook(const std::string& url) {
    auto created = ok(WebhooksRepository::create(pool(), *secrets, url, std::nullopt, {"test.ping"}, "metadata_only"));
    return created;
  }
  // Stores a pending row and sends nothing; a test has to hand the row to spawn_attempt or resume
  // the pending ones.
  WebhookDelivery delivery(const Webhook& hook, const std::string& payload = R"({"message":"hello"})") {
    return ok(WebhookDeliveriesRepository::create_pending(pool(), hook.id, "test.ping", payload, "metadata_only"));
  }
  // The row must exist, because the optional is dereferenced unchecked; do not call this for a
  // delivery whose row has been removed.
  WebhookDelivery row(const std::string& id) { return *ok(WebhookDeliveriesRepository::get(pool(), id)); }
  // Waits in real time for the row to satisfy `pred`.
  template <typename Pred>
  WebhookDelivery await_row(const std::string& id, Pred pred) {
    // Each poll reads the row afresh into `current`, so the caller gets the very row that
    // satisfied `pred`. On a timeout the expectation fails but does not stop the test, and the
    // last row read is returned.
    WebhookDelivery current;
    EXPECT_TRUE(brisel_core::test_support::eventually([&] { return pred(current = row(id)); }, 60s)) << "the delivery did not reach the state awaited";
    return current;
  }
  WebhookDelivery await_attempts(const std::string& id, std::int64_t count) {
    return await_row(id, [&](const WebhookDelivery& d) { return d.attempt_count >= count; });
  }
  // The manual clock stands still between advances, so a time read here after an attempt is the
  // one the worker saw during it. That is why tests can compare next_retry_at for equality and
  // need no tolerance.
  database::DateTimeUtc wall() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()); }

  std::shared_ptr<sync::ManualClock> clock = std::make_shared<sync::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
  worker_ns::WorkerPtr worker;
  std::shared_ptr<worker_ns::Worker> held;
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
};

TEST_F(DeliveryWorker, SendsTheSignedRequestOnTheWire) {
  RawReceiver receiver({{200, "text/plain", "thanks"}});
  // The secret set below changes this copy alone, not the store, so the signature check holds only
  // if the attempt signs with the hook it was handed.
  auto hook = webhook(receiver.url());
  // A secret longer than HMAC's 64-byte block.
  hook.secret = std::string(100, 's') + "\xc3\xa9";
  // The accented letter takes two bytes in UTF-8, so the body and signature checks below would
  // show any re-encoding or escaping of the stored payload.
  const auto d = delivery(hook, "{\"text\":\"caf\xc3\xa9\",\"n\":1}");
  worker_ns::spawn_attempt(worker, hook, d);
  const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });

  ASSERT_TRUE(receiver.await_requests(1));
  const auto request = receiver.requests().at(0);
  EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /hook HTTP/1.1");
  // Keeps the worker's own headers, in the order they arrived, and passes over those the HTTP
  // client adds for transport.
  std::vector<std::string> ours;
  for (const auto& name : request.header_names()) {
    if (name == "Content-Type" || name.rfind("X-Brisel-", 0) == 0) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "X-Brisel-Event", "X-Brisel-Delivery-Id", "X-Brisel-Timestamp",
                                            "X-Brisel-Signature"}));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("x-brisel-event"), "test.ping");
  EXPECT_EQ(request.header("x-brisel-delivery-id"), d.id);
  EXPECT_EQ(request.header("x-brisel-timestamp"),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count()));
  EXPECT_EQ(request.header("user-agent"), "");
  EXPECT_EQ(request.body, d.payload);
  // Recomputed from what arrived, as a receiver would do it: the timestamp header and the raw
  // body, with the shared secret.
  EXPECT_EQ(request.header("x-brisel-signature"),
            test_support::python_signature(hook.secret, request.header("x-brisel-timestamp"), request.body));

  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(done.attempt_count, 1);
  EXPECT_EQ(done.response_status_code, 200);
  EXPECT_EQ(done.response_body_snippet, "thanks");
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_EQ(done.next_retry_at, std::nullopt);
  EXPECT_TRUE(done.delivered_at);
}

// A redirect within the address's origin is followed with the same body and signature, a 301 or
// 302 as much as a 307 or 308 (never as a GET without the payload), and only the answer to the
// payload counts; one to another origin is the answer: the delivery fails naming the address, and
// the payload never reaches that host.
TEST_F(DeliveryWorker, ARedirectIsFollowedWithTheSameBodyAndSignatureOnlyWithinItsOrigin) {
  // Stands for the other origin: a different port is a different origin even on the same host. It
  // has an answer ready, so a payload sent there by mistake would be recorded and not merely fail
  // to connect.
  RawReceiver receiver({{200, "text/plain", "thanks"}});
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, std::string>> arrived;  // method, body, signature
  test_support::FakeHttpServer moved([&](httplib::Server& s) {
    auto redirect = [](const httplib::Request& req, httplib::Response& res, std::string location) {
      // The path's last segment chooses the answer: a POST to /hook/307 gets a 307.
      res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
      res.set_header("Location", location);
      // The worker's client keeps connections; this one must not hold the server's end at its stop.
      res.set_header("Connection", "close");
    };
    s.Post("/hook/[0-9]+", [&](const httplib::Request& req, httplib::Response& res) { redirect(req, res, "/final"); });
    s.Post("/away/[0-9]+", [&](const httplib::Request& req, httplib::Response& res) { redirect(req, res, receiver.url()); });
    auto final = [&](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads `arrived`. The entry is added
      // before the answer goes out, so it is there once the delivery is no longer pending.
      std::lock_guard lock(mutex);
      arrived.emplace_back(req.method, req.body, req.get_header_value("X-Brisel-Signature"));
      res.set_header("Connection", "close");
      res.set_content("thanks", "text/plain");
    };
    // GET is served as well so that a client which turns the POST into a GET, as many do on a 301
    // or 302, is recorded with its method and caught by the check below.
    s.Post("/final", final).Get("/final", final);
  });
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    auto hook = webhook(moved.url("/hook/" + std::to_string(status)));
    const auto d = delivery(hook);
    worker_ns::spawn_attempt(worker, hook, d);
    const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
    EXPECT_EQ(done.status, "success");
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_EQ(std::get<0>(arrived[0]), "POST");
      EXPECT_EQ(std::get<1>(arrived[0]), d.payload);
      EXPECT_FALSE(std::get<2>(arrived[0]).empty());
      arrived.clear();
    }

    auto away = webhook(moved.url("/away/" + std::to_string(status)));
    const auto kept = delivery(away);
    worker_ns::spawn_attempt(worker, away, kept);
    const auto answered = await_row(kept.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
    EXPECT_EQ(answered.status, "failed");
    EXPECT_EQ(answered.response_status_code, status);
    EXPECT_EQ(answered.last_error, "The address redirects to " + receiver.url() + "; use that address");
    EXPECT_TRUE(receiver.requests().empty());
  }
}

// A receiver whose redirects go round, or point the payload on past three hops, gets it at most
// four times in all and is not tried again: every retry would go the same way.
TEST_F(DeliveryWorker, RedirectsThatGoRoundEndTheDeliveryWithoutARetry) {
  std::mutex mutex;
  int posts = 0;
  test_support::FakeHttpServer looping([&](httplib::Server& s) {
    s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ++posts;
      }
      // /ping and /pong point at each other, and any other path points at itself. The chain is the
      // exception: substr(7) drops "/chain/", so /chain/1 leads to /chain/2 and on without end,
      // never repeating an address.
      std::string next = req.path == "/ping" ? "/pong" : req.path == "/pong" ? "/ping" : req.path;
      if (req.path.starts_with("/chain/")) next = "/chain/" + std::to_string(std::stoi(req.path.substr(7)) + 1);
      res.status = 307;
      res.set_header("Location", next);
      res.set_header("Connection", "close");
    });
  });
  // /self is sent once, as its target has already had the payload. /ping reaches /pong and stops
  // before going back, so two. /chain/1 follows three hops, to /chain/4, and the redirect from
  // there is refused, so four.
  const struct {
    const char* start;
    int sends;
  } cases[] = {{"/self", 1}, {"/ping", 2}, {"/chain/1", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto hook = webhook(looping.url(c.start));
    const auto d = delivery(hook);
    worker_ns::spawn_attempt(worker, hook, d);
    const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
    EXPECT_EQ(done.status, "failed");
    // All the hops belong to one attempt; the count does not grow with each redirect.
    EXPECT_EQ(done.attempt_count, 1);
    EXPECT_FALSE(done.last_error.value_or("").empty());
    std::lock_guard lock(mutex);
    EXPECT_EQ(posts, c.sends);
    posts = 0;
  }
}

TEST_F(DeliveryWorker, RetriesByTheAnswer) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the receiver's answers in turn
    const char* final_status;
    std::int64_t attempts;
  };
  for (const auto& c : std::vector<Case>{
           {"503 then 200", {503, 200}, "success", 2},
           {"503, 503, 200", {503, 503, 200}, "success", 3},
           {"429 then 204", {429, 204}, "success", 2},
           {"404", {404}, "failed", 1},
           {"204", {204}, "success", 1},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<RawReceiver::Reply> script;
    // A 204 carries no body by definition, so its scripted answer is empty, and so is the snippet
    // expected for it.
    for (int s : c.statuses) script.push_back({s, "text/plain", s == 204 ? "" : "answer " + std::to_string(s)});
    RawReceiver receiver(script);
    const auto hook = webhook(receiver.url());
    const auto d = delivery(hook);
    worker_ns::spawn_attempt(worker, hook, d);
    // Attempts count from 1 and the answers from 0. With 503, 503, 200, the passes for n = 1 and 2
    // see a 503 and advance the clock; n = 3 sees the 200 and leaves the loop.
    for (std::int64_t n = 1;; ++n) {
      const auto current = await_attempts(d.id, n);
      const int status = c.statuses[std::min<std::size_t>(n - 1, c.statuses.size() - 1)];
      EXPECT_EQ(current.response_status_code, status);
      if (n == c.attempts) break;
      // A retryable answer: pending, due after the back-off.
      EXPECT_EQ(current.status, "pending");
      EXPECT_EQ(current.last_error, "Non-success response: " + http::status_text(status));
      EXPECT_EQ(current.response_body_snippet, "answer " + std::to_string(status));
      EXPECT_EQ(current.next_retry_at, wall() + retry_delay(n));
      // The row shows that the attempt was recorded, not that its retry is waiting yet. Advancing
      // before the timer exists could leave the retry due a whole back-off later, and the next
      // wait would time out.
      ASSERT_TRUE(clock->await_timers(1));
      clock->advance(retry_delay(n));
    }
    const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
    // The final row can be visible while its task is still finishing; joining first makes the
    // timer count below a settled one.
    join_tasks();
    EXPECT_EQ(done.status, c.final_status);
    EXPECT_EQ(done.attempt_count, c.attempts);
    EXPECT_EQ(clock->pending_timers(), 0u);
    if (std::string(c.final_status) == "success") {
      EXPECT_EQ(done.last_error, std::nullopt);
      EXPECT_EQ(done.response_body_snippet, c.statuses.back() == 204 ? "" : "answer 200");
    } else {
      EXPECT_EQ(done.last_error, "Non-success response: 404 Not Found");
    }
    // The process's client keeps the connection for the next attempt.
    EXPECT_EQ(receiver.connections(), 1u);
    // Every attempt carried the same delivery id, each its own timestamp and signature.
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.attempts));
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("x-brisel-delivery-id"), d.id);
      EXPECT_NE(requests[i].header("x-brisel-timestamp"), requests[i - 1].header("x-brisel-timestamp"));
      EXPECT_NE(requests[i].header("x-brisel-signature"), requests[i - 1].header("x-brisel-signature"));
    }
  }
}

TEST_F(DeliveryWorker, AClosedPortIsTriedFortyEightTimes) {
  const auto hook = webhook("http://127.0.0.1:" + std::to_string(closed_port()) + "/hook");
  const auto d = delivery(hook);
  worker_ns::spawn_attempt(worker, hook, d);
  std::vector<std::int64_t> delays;
  // Attempts 1 to 47 must each leave the row pending with a next time; the 48th, started by the
  // last advance, ends it.
  for (std::int64_t n = 1; n < 48; ++n) {
    const auto current = await_attempts(d.id, n);
    ASSERT_EQ(current.status, "pending") << n;
    // With no connection there is no answer, so status and snippet are null. An answer with an
    // empty body gives an empty snippet instead.
    EXPECT_EQ(current.response_status_code, std::nullopt);
    EXPECT_EQ(current.response_body_snippet, std::nullopt);
    ASSERT_TRUE(current.last_error);
    ASSERT_TRUE(current.next_retry_at);
    // Taken from the row and not from retry_delay, so the literal schedule below checks the
    // back-off independently.
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(*current.next_retry_at - wall());
    delays.push_back(delay.count());
    ASSERT_TRUE(clock->await_timers(1));
    clock->advance(delay);
  }
  const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.attempt_count, 48);
  EXPECT_EQ(done.next_retry_at, std::nullopt);
  // The wait doubles from 60 s to 960 s, and the next doubling, 1,920 s, is capped at 1,800 s. The
  // 47 waits add up to 1,860 + 42 × 1,800 = 77,460 s, about 21.5 hours, which is less than the age
  // at which the next test sees a row given up.
  EXPECT_EQ((std::vector<std::int64_t>(delays.begin(), delays.begin() + 6)),
            (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1800}));
  EXPECT_EQ(delays.back(), 1800);
}

TEST_F(DeliveryWorker, ResumesPendingRowsAtStartUp) {
  RawReceiver receiver({{503, "text/plain", "busy"}});
  // Created 25 hours ago: one more attempt, then the window is over.
  const auto old_hook = webhook(receiver.url("/old"));
  const auto old = delivery(old_hook);
  // Both times are set relative to the manual clock. The retry time is an hour past, so the row is
  // due without an advance, and since a 503 is otherwise retried, its age is what ends it after
  // one attempt.
  run("UPDATE webhook_deliveries SET created_at = ?, next_retry_at = ? WHERE id = ?", {wall() - 25h, wall() - 1h, old.id});
  // A disabled webhook's row is still resumed, when its next time comes.
  const auto off_hook = webhook(receiver.url("/off"));
  ok(WebhooksRepository::set_enabled(pool(), off_hook.id, false));
  const auto later = delivery(off_hook);
  run("UPDATE webhook_deliveries SET next_retry_at = ? WHERE id = ?", {wall() + 90s + 500ms, later.id});
  worker_ns::resume_pending_deliveries(worker);
  const auto ended = await_row(old.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
  EXPECT_EQ(ended.status, "failed");
  EXPECT_EQ(ended.attempt_count, 1);

  // The old row has ended and set no timer, so the one awaited here belongs to the disabled
  // webhook's row.
  ASSERT_TRUE(clock->await_timers(1));
  EXPECT_EQ(receiver.requests().size(), 1u);
  clock->advance(90s);  // the fraction of a second is dropped
  const auto resumed = await_attempts(later.id, 1);
  EXPECT_EQ(resumed.status, "pending");
  ASSERT_TRUE(receiver.await_requests(2));
  EXPECT_EQ(receiver.requests()[1].head.substr(0, 14), "POST /off HTTP");
}

TEST_F(DeliveryWorker, ARowDeletedWhileItsRetrySleepsIsDropped) {
  RawReceiver receiver({{500, "text/plain", ""}});
  const auto hook = webhook(receiver.url());
  const auto d = delivery(hook);
  worker_ns::spawn_attempt(worker, hook, d);
  await_attempts(d.id, 1);
  ASSERT_TRUE(clock->await_timers(1));
  // Removing the webhook takes its delivery row along, so row() and await_row must not be used
  // from here on.
  ok(WebhooksRepository::remove(pool(), *secrets, hook.id));
  clock->advance(60s);
  // Waits for the task the advance woke; counting requests before it ends could miss a late send.
  join_tasks();
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(DeliveryWorker, AFileAddressIsATransportFailure) {
  // The address is accepted when the webhook is created and refused when the attempt is made. The
  // row stays pending like after a failed connection, so a retry is left on the clock for TearDown
  // to release.
  const auto hook = webhook("file:///etc/passwd");
  const auto d = delivery(hook);
  worker_ns::spawn_attempt(worker, hook, d);
  const auto current = await_attempts(d.id, 1);
  EXPECT_EQ(current.status, "pending");
  EXPECT_EQ(current.last_error, "only http and https addresses are allowed");
  EXPECT_EQ(current.response_status_code, std::nullopt);
  EXPECT_EQ(current.response_body_snippet, std::nullopt);
}

TEST_F(DeliveryWorker, SnippetsAreCutByCharacters) {
  struct Case {
    const char* name;
    RawReceiver::Reply reply;
    std::string snippet;
  };
  // 600 letters of two bytes each, 1,200 bytes in all. The cut falls after 500 letters, or 1,000
  // bytes; counting bytes would keep just 250 letters.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  std::string accents_500;
  for (int i = 0; i < 500; ++i) accents_500 += "\xc3\xa9";
  // Snippets are stored as UTF-8 whatever the answer's charset: the Latin-1 byte E9 becomes C3 A9,
  // and a byte that is not valid UTF-8 becomes U+FFFD. The byte-order mark FF FE means
  // little-endian UTF-16 and wins over the header; that string is given its length, 6, because it
  // contains NUL bytes.
  for (const auto& c : std::vector<Case>{
           {"2,000 characters", {200, "text/plain", std::string(2000, 'a')}, std::string(500, 'a')},
           {"multi-byte", {200, "text/plain; charset=utf-8", accents}, accents_500},
           {"empty", {200, "text/plain", ""}, ""},
           {"Latin-1", {200, "text/plain; charset=ISO-8859-1", "caf\xe9"}, "caf\xc3\xa9"},
           {"a byte-order mark over the header", {200, "text/plain; charset=ISO-8859-1", std::string("\xff\xfe" "o\0k\0", 6)}, "ok"},
           {"malformed UTF-8", {200, "", "a\xff" "b"}, "a\xef\xbf\xbd" "b"},
       }) {
    SCOPED_TRACE(c.name);
    RawReceiver receiver({c.reply});
    const auto hook = webhook(receiver.url());
    const auto d = delivery(hook);
    worker_ns::spawn_attempt(worker, hook, d);
    const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
    EXPECT_EQ(done.response_body_snippet, c.snippet);
  }
}

TEST_F(DeliveryWorker, AHugeAnswerLeavesMemoryFlat) {
  // Several hundred megabytes, read to the end but not kept.
  RawReceiver receiver({{200, "text/plain", "start", 400ull << 20}});
  // A copy shares the fixture's pool, clock, secrets and spawn, so join_tasks still covers its
  // threads, while the client can be replaced without touching the original.
  auto w = std::make_shared<worker_ns::Worker>(*worker);
  http::ClientOptions options;
  options.total_timeout = std::chrono::minutes(5);  // the 12 s limit is for receivers, not for a loaded test machine
  w->client = std::make_shared<const http::HttpClient>(options);
  // TearDown must release the clock of the worker that makes the attempts, which here is the copy.
  held = w;
  // Read before the attempt because the peak includes everything the process has used so far; only
  // growth beyond it counts against the limit.
  const long before = peak_rss_kib();
  const auto hook = webhook(receiver.url());
  const auto d = delivery(hook);
  worker_ns::spawn_attempt(w, hook, d);
  const auto done = await_row(d.id, [](const WebhookDelivery& r) { return r.status != "pending"; });
  EXPECT_EQ(done.status, "success");
  // The five letters of "start" and 495 of the filler make up the 500 characters kept.
  EXPECT_EQ(done.response_body_snippet, "start" + std::string(495, 'x'));
  // Both sides are in KiB: the limit is 64 MiB, far below the 400 MiB sent, so holding the whole
  // body in memory would exceed it.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

}  // namespace delivery_worker_integration_test
}  // namespace
