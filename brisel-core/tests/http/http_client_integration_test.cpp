// The HTTP client against real servers on 127.0.0.1: whole and streamed bodies, statuses,
// redirects (and redirects kept to one host), refusals, the no-data and whole-request limits and
// cancellation.

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/fake_http_server.h"

namespace {

using brisel_core::http::ClientOptions;
using brisel_core::http::ErrorKind;
using brisel_core::http::HttpClient;
using brisel_core::http::Request;
using brisel_core::http::ResponseHead;
using brisel_core::sync::CancelToken;
using brisel_core::test_support::FakeHttpServer;
using namespace std::chrono_literals;

// Exercises the client end to end: nearly every test registers routes on its own local server
// through a lambda, then calls send for a whole body or stream for a head handler and a body
// handler. A result holds either a response or an error, and the tests tell failures apart by the
// error's kind and by whether a head had arrived. Local state captured by reference, such as
// counters, buffers and recorded requests, carries what handlers saw back to the assertions. The
// last tests also call the URL and status helpers directly, without a server.
TEST(HttpClient, SendsRequestAndReadsWholeResponse) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Token", req.get_header_value("X-Token"));
      res.set_content("got:" + req.body, "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
  });
  HttpClient client(ClientOptions{.user_agent = "Brisel/0.4.3"});

  auto echoed = client.send(Request{.method = "POST", .url = server.url("/echo"), .headers = {{"X-Token", "abc"}}, .body = "hello"});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->body, "got:hello");
  // The server set this as X-Agent, and the next check asks in capitals, so lookup by name has to
  // ignore case.
  EXPECT_EQ(echoed->header("x-agent"), "Brisel/0.4.3");
  EXPECT_EQ(echoed->header("X-TOKEN"), "abc");
  // "got:" is 4 bytes and "hello" is 5, so the declared length is 9.
  EXPECT_EQ(echoed->content_length, 9u);

  // A status outside 2xx is a response, not a failure of the transfer.
  auto missing = client.send(Request{.url = server.url("/missing")});
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->body, "nope");
}

TEST(HttpClient, FormPartsAreReadInPiecesOfAtMost4096BytesAndAReadErrorEndsTheTransfer) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      // The handler reports whether a length was declared, because a form whose parts all have
      // known sizes can be measured before any part is read.
      std::string seen = req.get_header_value("Content-Length").empty() ? "no length" : "length";
      // The server keeps parts in a map ordered by name, which is why "file" comes before "meta"
      // in the expected text although the form lists "meta" first.
      for (const auto& [name, part] : req.files) seen += "|" + name + ":" + part.filename + ":" + part.content_type + ":" + std::to_string(part.content.size());
      res.set_content(seen, "text/plain");
    });
  });
  std::size_t largest_ask = 0;
  std::size_t given = 0;
  // Builds a reader that produces 10'000 bytes in total. The counters are shared by reference, but
  // fail_after is captured by value because the returned lambda outlives this call.
  auto reader = [&](std::size_t fail_after) {
    return [&, fail_after](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
      largest_ask = std::max(largest_ask, size);
      // With fail_after at 10'000 both conditions can't hold, so the reader never fails. With
      // 5'000 and asks of 4096 bytes, the count goes 4096, 8192, and the third ask fails.
      if (given >= fail_after && given < 10'000) return std::unexpected("disk went away");
      // Once all 10'000 bytes are given this is 0, which tells the client that the part has ended.
      const std::size_t n = std::min(size, 10'000 - given);
      std::fill_n(buffer, n, 'x');
      given += n;
      return n;
    };
  };
  auto form = [&](std::size_t fail_after) {
    // The count is shared by all readers, so it has to restart with each new form; left at 10'000
    // by the first upload, it would make the second one look finished before its first byte.
    given = 0;
    return Request{.method = "POST",
                   .url = server.url("/form"),
                   .form = {{.name = "meta", .data = "{}"},
                            {.name = "file", .reader = reader(fail_after), .size = 10'000, .file_name = "f", .content_type = "application/octet-stream"}}};
  };
  HttpClient client;
  auto sent = client.send(form(10'000));
  ASSERT_TRUE(sent) << sent.error().message;
  // Each entry is name, file name, content type and size. The "meta" part has neither file name
  // nor type, and its "{}" is 2 bytes, hence "meta:::2".
  EXPECT_EQ(sent->body, "length|file:f:application/octet-stream:10000|meta:::2");
  EXPECT_LE(largest_ask, 4096u);

  auto broken = client.send(form(5'000));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Transport);
  // The reader's own message comes through unchanged, so a caller can show why its source failed
  // rather than a general transfer error.
  EXPECT_EQ(broken.error().message, "disk went away");
}

TEST(HttpClient, StreamsBodyInOrderAfterTheHeadOfTheFinalResponse) {
  // The cycling alphabet lets the final comparison notice bytes out of place, which a run of one
  // repeated letter could not show.
  const std::string body = [] {
    std::string s;
    for (int i = 0; i < 300'000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  FakeHttpServer server([&body](httplib::Server& s) {
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    s.Get("/file", [&body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  });
  HttpClient client;

  std::vector<std::string> order;
  std::optional<ResponseHead> head_seen;
  std::string received;
  auto head = client.stream(
      Request{.url = server.url("/moved")},
      [&](const ResponseHead& h) {
        // A head reported for the redirect as well would add a second "head" here and break the
        // comparison of the order below.
        order.push_back("head");
        head_seen = h;
        return true;
      },
      [&](std::string_view chunk) {
        // Neighbouring pieces fold into one entry, so the expected order doesn't depend on how the
        // network splits the body. A head arriving after body data would still add a third entry.
        if (order.back() != "chunk") order.push_back("chunk");
        received.append(chunk);
        return true;
      });
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ((std::vector<std::string>{"head", "chunk"}), order);
  ASSERT_TRUE(head_seen);
  EXPECT_EQ(head_seen->status, 200);
  // This is the length of the file, not of the redirect's answer, so the head belongs to the
  // response whose body is delivered.
  EXPECT_EQ(head_seen->content_length, body.size());
  EXPECT_EQ(received, body);
}

TEST(HttpClient, HandlersStopTheTransfer) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(100'000, 'x'), "text/plain"); });
  });
  HttpClient client(ClientOptions{.max_body_bytes = 1000});

  // Returning false from the head handler ends the transfer with Stopped, and the error still
  // records that a head had arrived. The body handler may be left out with nullptr.
  auto refused = client.stream(Request{.url = server.url("/file")}, [](const ResponseHead&) { return false; }, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Stopped);
  EXPECT_TRUE(refused.error().head_received);

  // The body has 100'000 bytes against a limit of 1000, and the outcome is an error instead of a
  // response with a shortened body.
  auto too_large = client.send(Request{.url = server.url("/file")});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ErrorKind::TooLarge);
}

TEST(HttpClient, StalledConnectionTimesOutAndCancelEndsTransferPromptly) {
  FakeHttpServer server([](httplib::Server& s) {
    // One piece, then nothing for far longer than any test waits.
    s.Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
      (void)s;
      // The server library calls this provider again and again with the number of bytes written so
      // far: 0 the first time, then 5 once "first" is out.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::this_thread::sleep_for(20ms);
        // Returning whether the socket can still be written ends the provider soon after the
        // client hangs up; a constant true would keep it looping.
        return sink.is_writable();
      });
    });
  });

  HttpClient impatient(ClientOptions{.no_data_timeout = 300ms});
  std::string received;
  const auto start = std::chrono::steady_clock::now();
  // With no head handler the transfer goes ahead by itself. The 300 ms limit has to fire after
  // "first" has arrived, so data received earlier does not switch it off.
  auto stalled = impatient.stream(Request{.url = server.url("/stall")}, nullptr, [&](std::string_view c) {
    received.append(c);
    return true;
  });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::TimedOut);
  EXPECT_TRUE(stalled.error().head_received);
  EXPECT_EQ(received, "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Zero does not mean an immediate time-out: this transfer has to live through at least 100 ms of
  // silence until it is cancelled.
  HttpClient patient(ClientOptions{.no_data_timeout = 0ms});
  CancelToken cancel;
  std::thread canceller;
  const auto begun = std::chrono::steady_clock::now();
  auto cancelled = patient.stream(Request{.url = server.url("/stall")}, nullptr, [&](std::string_view) {
    // Starting the thread from the first piece makes the cancel fall while the transfer waits for
    // more data. The joinable check keeps a second piece from assigning over a running thread,
    // which would terminate the process.
    if (!canceller.joinable()) canceller = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
    return true;
  }, &cancel);
  // Joined before the assertions because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  // The cancel comes about 100 ms after the first piece, so the bound leaves under a second for a
  // waiting transfer to notice it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

// A server that sends a byte now and then never trips the no-data limit; the limit on the whole
// request still ends it.
TEST(HttpClient, TheWholeRequestLimitEndsAServerThatTrickles) {
  FakeHttpServer server([](httplib::Server& s) {
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // Fixed once for each request, this caps the trickle at 20 s, so the test fails instead of
      // hanging if the client doesn't give up.
      const auto until = std::chrono::steady_clock::now() + 20s;
      res.set_chunked_content_provider("application/json", [until](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(50ms);
        if (std::chrono::steady_clock::now() > until) {
          sink.done();
          return true;
        }
        // One blank about every 50 ms keeps the silence far below the 10 s no-data limit.
        sink.write(" ", 1);
        return sink.is_writable();
      });
    });
  });
  HttpClient client(ClientOptions{.no_data_timeout = 10s, .total_timeout = 500ms});
  const auto start = std::chrono::steady_clock::now();
  auto trickled = client.send(Request{.url = server.url("/trickle")});
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error().kind, ErrorKind::TimedOut);
  EXPECT_TRUE(trickled.error().head_received);
  // Finishing in under 10 s also shows which limit fired: the no-data limit could not have run out
  // yet, so the time-out came from the 500 ms total.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Every 3xx against every kind of request: only 301, 302, 303, 307 and 308 are followed. Within
// the origin the credentials and body go along (a 303, and the 301 or 302 of a POST that is not a
// delivery, ask again with GET). Another host gets only a request without a body that allows it,
// and never a credential; a redirect not followed names where it points.
TEST(HttpClient, EveryRedirectStatusIsDecidedByTheClient) {
  // Server handlers run on other threads than the test, so both sides take this lock around the
  // recorded requests.
  std::mutex mutex;
  std::vector<std::string> elsewhere_saw;
  // Declared before the origin server, whose handler asks this one for its URL, and after the
  // mutex and the list its own handler uses; locals are destroyed in reverse order, so each
  // outlives its users.
  FakeHttpServer elsewhere(
      [&](httplib::Server& s) {
        // Routes, not a pre-routing handler: the body is read before a route runs.
        auto record = [&](const httplib::Request& req, httplib::Response& res) {
          // A recorded request reads like "GET /collect [] Range=bytes=0- ...", with the body in
          // brackets, so an empty body shows as "[]".
          std::string seen = req.method + " " + req.path + " [" + req.body + "]";
          for (const auto& [name, value] : req.headers) seen += " " + name + "=" + value;
          std::lock_guard lock(mutex);
          elsewhere_saw.push_back(seen);
          res.set_content("collected", "text/plain");
        };
        // There is no separate route for HEAD: the server library answers HEAD requests from the
        // GET routes.
        s.Get(".*", record).Post(".*", record).Put(".*", record).Patch(".*", record).Delete(".*", record);
      },
      "127.0.0.2");
  FakeHttpServer origin([&](httplib::Server& s) {
    auto answer = [&](const httplib::Request& req, httplib::Response& res) {
      // The landing page inside the origin echoes method, key and body, so the final response
      // tells how the redirected request was rebuilt.
      if (req.path == "/answer") {
        res.set_content(req.method + " key=" + req.get_header_value("x-api-key") + " body=" + req.body, "text/plain");
        return;
      }
      // "/away/<status>" and "/here/<status>"
      const auto slash = req.path.rfind('/');
      // The path chooses the status: "/away/307" yields "307" after the last slash, and so a 307
      // answer.
      res.status = std::stoi(req.path.substr(slash + 1));
      // The way out is an absolute URL on the other host; the way within is only a path, which the
      // client has to resolve against the address it asked.
      res.set_header("Location", req.path.starts_with("/away/") ? elsewhere.url("/collect") : std::string("/answer"));
      res.set_content("the redirect's own body", "text/plain");
    };
    s.Get(".*", answer).Post(".*", answer).Put(".*", answer).Patch(".*", answer).Delete(".*", answer);
  });
  HttpClient client;
  // Four of these carry secrets. Range is an ordinary header that must still reach the other host,
  // so dropping every header would fail as well.
  const std::vector<brisel_core::http::Header> credentials = {
      {"x-api-key", "k-1"}, {"Authorization", "Bearer t-1"}, {"Cookie", "s=c-1"}, {"X-Hub-Pass", "p-1"}, {"Range", "bytes=0-"}};
  auto followed = [](int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; };

  // Statuses that are not followed are mixed in, each with a Location header, so that header alone
  // must not make the client move on.
  for (int status : {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 399}) {
    SCOPED_TRACE(status);
    const std::string code = std::to_string(status);
    struct Away {
      const char* what;
      Request request;
      bool leaves;  // when the status is one that is followed
    };
    // Rebuilt for each status because the code is part of the URL. X-Hub-Pass counts as a
    // credential only through credential_headers, given once in lower and once in upper case to
    // show that its case doesn't matter.
    const Away away[] = {
        {"GET that may leave", Request{.url = origin.url("/away/" + code), .headers = credentials, .redirect_to_other_hosts = true,
                                       .credential_headers = {"x-hub-pass"}}, true},
        {"HEAD that may leave", Request{.method = "HEAD", .url = origin.url("/away/" + code), .headers = credentials,
                                        .redirect_to_other_hosts = true, .credential_headers = {"X-HUB-PASS"}}, true},
        {"GET that keeps to its host", Request{.url = origin.url("/away/" + code), .headers = credentials}, false},
        {"POST that may leave", Request{.method = "POST", .url = origin.url("/away/" + code), .headers = credentials, .body = "{\"words\":1}",
                                        .redirect_to_other_hosts = true}, false},
        {"DELETE that may leave", Request{.method = "DELETE", .url = origin.url("/away/" + code), .headers = credentials,
                                          .redirect_to_other_hosts = true}, false},
        {"delivery", Request{.method = "POST", .url = origin.url("/away/" + code), .headers = credentials, .body = "{\"words\":1}",
                             .delivers_body = true}, false},
    };
    for (const auto& c : away) {
      SCOPED_TRACE(c.what);
      auto answer = client.send(c.request);
      ASSERT_TRUE(answer) << answer.error().message;
      std::vector<std::string> saw;
      {
        std::lock_guard lock(mutex);
        // Taking the list and leaving it empty means each case sees only its own requests.
        saw = std::exchange(elsewhere_saw, {});
      }
      if (c.leaves && followed(status)) {
        EXPECT_TRUE(answer->success()) << answer->status;
        ASSERT_EQ(saw.size(), 1u);
        // The method has to survive the hop: HEAD stays HEAD for each followed status, a 303
        // included.
        EXPECT_TRUE(saw[0].starts_with(c.request.method + " /collect []")) << saw[0];
        EXPECT_NE(saw[0].find("Range=bytes=0-"), std::string::npos) << saw[0];
        // The search is for the secret values, not the header names, so a credential passed on
        // under another name is caught too.
        for (const char* secret : {"k-1", "t-1", "c-1", "p-1"}) EXPECT_EQ(saw[0].find(secret), std::string::npos) << saw[0];
      } else {
        // A redirect that isn't followed is an ordinary response with its 3xx status, and the
        // other host must not have been contacted at all.
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(saw, std::vector<std::string>{});
        EXPECT_EQ(answer->header("location"), elsewhere.url("/collect"));
        // The advice to use the new address appears only for the five statuses that could be
        // followed. A 304 or 399 with the same Location gives nothing.
        EXPECT_EQ(brisel_core::http::redirect_not_followed(*answer),
                  followed(status) ? std::optional("The address redirects to " + elsewhere.url("/collect") + "; use that address") : std::nullopt);
      }
    }

    for (const bool delivery : {false, true}) {
      SCOPED_TRACE(delivery ? "a delivery within the origin" : "a POST within the origin");
      auto here = client.send(
          Request{.method = "POST", .url = origin.url("/here/" + code), .headers = {{"x-api-key", "k-1"}}, .body = "{}", .delivers_body = delivery});
      ASSERT_TRUE(here) << here.error().message;
      // For a 302 the plain POST arrives at /answer as a GET without a body, while the delivery
      // arrives as a POST with "{}". A 307 or 308 keeps method and body for both, and a 303 turns
      // both into GET.
      if (status == 307 || status == 308 || (delivery && (status == 301 || status == 302))) {
        EXPECT_EQ(here->body, "POST key=k-1 body={}");
      } else if (followed(status)) {
        EXPECT_EQ(here->body, "GET key=k-1 body=");
      } else {
        EXPECT_EQ(here->status, status);
        // A 304 has no body by definition.
        if (status != 304) {
          EXPECT_EQ(here->body, "the redirect's own body");
        }
      }
      // Followed redirects end at a plain 200, and the remaining statuses are not ones the client
      // would follow, so neither yields a message.
      EXPECT_EQ(brisel_core::http::redirect_not_followed(*here), std::nullopt);
    }
  }
}

// A streamed part cannot be read twice: a redirect that asks for it again ends the upload.
TEST(HttpClient, AnUploadIsNeverSentTwice) {
  FakeHttpServer origin([](httplib::Server& s) {
    s.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
      // A 307 asks for the same method and body again, which would need the reader to start over.
      res.status = 307;
      res.set_header("Location", "/again");
    });
  });
  int reads = 0;
  brisel_core::http::FormPart part{.name = "audio",
                                   .reader = [&reads](char* buffer, std::size_t) -> std::expected<std::size_t, std::string> {
                                     // The first call gives one byte and later calls report the
                                     // end. A restarted upload would ask more often, which the
                                     // count of reads reveals.
                                     if (reads++ > 0) return 0;
                                     buffer[0] = 'a';
                                     return 1;
                                   },
                                   .size = 1};
  auto sent = HttpClient().send(Request{.method = "POST", .url = origin.url("/upload"), .form = {part}});
  ASSERT_FALSE(sent);
  // The caller gets an error instead of the 307 response, unlike the unfollowed redirects of
  // requests whose body is held in memory.
  EXPECT_EQ(sent.error().kind, ErrorKind::Transport);
  EXPECT_LE(reads, 2);  // the part's content and its end, once
}

TEST(HttpClient, ARedirectStaysInItsOriginOnlyOnTheSameSchemeHostAndPortOrAnUpgradeToHttpsOnItsPort) {
  using brisel_core::http::redirect_hop;
  struct Case {
    const char* from;
    const char* location;
    std::optional<std::string> url;  // none: not followed at all
    bool same_origin;
  };
  // A relative "c" resolved against "/a/b" gives "/a/c". Host names compare without regard to
  // case, though the new URL keeps the spelling of the Location. The host must match as a whole:
  // starting with "h.example" is not enough.
  const Case cases[] = {
      {"http://h.example/a", "/b?c=1", "http://h.example/b?c=1", true},
      {"http://h.example:8080/a/b", "c", "http://h.example:8080/a/c", true},
      {"https://h.example:443/a", "https://H.EXAMPLE/b", "https://H.EXAMPLE/b", true},
      {"http://h.example/a", "https://h.example/b", "https://h.example/b", true},
      // An upgrade keeps the origin from the default port to the default port, or on the same port.
      {"http://h.example:80/a", "https://h.example:443/b", "https://h.example:443/b", true},
      {"http://h.example:8080/a", "https://h.example:8080/b", "https://h.example:8080/b", true},
      {"http://h.example:11434/a", "https://h.example:8443/b", "https://h.example:8443/b", false},
      {"http://h.example:8080/a", "https://h.example/b", "https://h.example/b", false},
      {"http://h.example/a", "https://h.example:8443/b", "https://h.example:8443/b", false},
      {"http://h.example:11434/a", "http://h.example:8080/b", "http://h.example:8080/b", false},
      {"https://h.example/a", "https://h.example:8443/b", "https://h.example:8443/b", false},
      {"http://h.example/a", "//other.example/b", "http://other.example/b", false},
      {"http://h.example/a", "http://h.example.other.example/b", "http://h.example.other.example/b", false},
      {"https://h.example/a", "http://h.example/b", std::nullopt, false},
      {"http://h.example/a", "ftp://h.example/b", std::nullopt, false},
      {"http://h.example/a", "file:///etc/passwd", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    auto hop = redirect_hop(c.from, c.location);
    // Whether there is a hop at all is settled first, because the lines below read both optionals.
    ASSERT_EQ(hop.has_value(), c.url.has_value());
    if (!hop) continue;
    EXPECT_EQ(hop->url, *c.url);
    // Leaving the origin is no refusal: such a hop still has a URL, and the caller decides whether
    // the request may go there. A step down from https to http, or another scheme, gives no hop.
    EXPECT_EQ(hop->same_origin, c.same_origin);
  }
}

TEST(HttpClient, RefusesUnsafeRequestsAndReportsUnreachableServers) {
  HttpClient client(ClientOptions{.connect_timeout = 2000ms});
  struct Case {
    const char* name;
    Request request;
  };
  // A carriage return and line feed inside a URL or header value would end the line and begin a
  // header of its own, and a blank in the method would shift the parts of the request line. Such
  // requests fail as InvalidRequest.
  const Case refused[] = {
      {"file scheme", Request{.url = "file:///etc/passwd"}},
      {"no scheme", Request{.url = "example.org/x"}},
      {"newline in URL", Request{.url = "http://127.0.0.1/\r\nX: y"}},
      {"newline in header", Request{.url = "http://127.0.0.1/", .headers = {{"X-A", "b\r\nX-Injected: 1"}}}},
      {"colon in header name", Request{.url = "http://127.0.0.1/", .headers = {{"X:A", "b"}}}},
      {"method with space", Request{.method = "GET /x", .url = "http://127.0.0.1/"}},
  };
  for (const auto& c : refused) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest) << c.name;
  }

  // A port that was just free: nothing listens there.
  int port = 0;
  { FakeHttpServer gone([](httplib::Server&) {}); port = gone.port(); }
  auto unreachable = client.send(Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Transport);
  // No connection means no head, which separates this from a transfer that broke off after the
  // server had begun to answer.
  EXPECT_FALSE(unreachable.error().head_received);
}

TEST(HttpText, JoinsUrlsAndNamesStatuses) {
  using brisel_core::http::join_url;
  using brisel_core::http::status_text;
  EXPECT_EQ(join_url("https://hub.example", "/a/b"), "https://hub.example/a/b");
  EXPECT_EQ(join_url("https://hub.example/", "a/b"), "https://hub.example/a/b");
  // Repeated slashes on both sides of the joint shrink to one, while the two after "http:" stay.
  EXPECT_EQ(join_url("http://127.0.0.1:8080//", "//a"), "http://127.0.0.1:8080/a");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a registered name still gives readable text, with the number first.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
