// Ollama model management against a fake Ollama server on 127.0.0.1 and a fake `ollama` tool on
// PATH: the listing's retries, deadline and tool fallback, the pull's events, delete and context.

#include "providers/ollama.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"

namespace {
namespace ollama_integration_test {

using namespace app_lib;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake `ollama` first on PATH: prints `out`, writes `err` to standard error and exits with
// `code`; `ran()` tells whether it was started.
class FakeCli {
 public:
  // The script reads `out`, `err` and `code` afresh on each start, so a test can change the tool's
  // answer without rewriting the script. PATH is saved before this folder is put in front of it.
  // PATH belongs to the whole process, so the change also holds for the code under test until the
  // destructor puts the old value back.
  FakeCli() : dir_(test_support::scratch_folder("fake-ollama")), saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_);
    const auto script = dir_ / "ollama";
    std::ofstream(script) << "#!/bin/sh\n: > '" << (dir_ / "ran").string() << "'\ncat '" << (dir_ / "out").string() << "'\ncat '"
                          << (dir_ / "err").string() << "' >&2\nexit $(cat '" << (dir_ / "code").string() << "')\n";
    ::chmod(script.c_str(), 0755);
    // The script needs all three answer files to exist, so a tool that succeeds and prints nothing
    // is set up before it can be found on PATH.
    answer(0, "", "");
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeCli() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Each temporary stream closes at the end of its own statement, so the files are complete on
  // disk when this returns. Call it before the code under test starts the tool.
  void answer(int code, const std::string& out, const std::string& err) {
    std::ofstream(dir_ / "out") << out;
    std::ofstream(dir_ / "err") << err;
    std::ofstream(dir_ / "code") << code;
  }
  // The marker file stays until `forget_runs()` removes it, so this covers every start since then,
  // not just the latest call.
  bool ran() const { return std::filesystem::exists(dir_ / "ran"); }
  // Removing a marker that does not exist is no error, so this can be called whether or not the
  // tool ran.
  void forget_runs() { std::filesystem::remove(dir_ / "ran"); }
  // Takes the tool off PATH.
  void remove() { std::filesystem::remove(dir_ / "ollama"); }

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
};

// An Ollama server whose list answer the test sets, counting the list requests.
class FakeTags {
 public:
  FakeTags()
      : server_([this](httplib::Server& s) {
          s.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before any hold, so a request that is left hanging still shows up in the
            // count.
            ++requests;
            if (hang) {
              while (!release && !server_.stopping()) server_.pause(milliseconds(5));
            }
            // Status and body are read after the hold, so what the test sets while a request hangs
            // still applies to its answer.
            res.status = status;
            res.set_content(body, "application/json");
          });
        }) {}
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  std::atomic<int> requests{0};
  std::atomic<int> status{200};
  std::atomic<bool> hang{false}, release{false};
  // A plain string, unlike the atomics above: set it only while no request is being answered,
  // because the handler reads it when it answers.
  std::string body = R"({"models": []})";

 private:
  // Declared last so that it is built after the fields its handler uses and destroyed before them.
  FakeHttpServer server_;
};

// An address where nothing listens. Its text never carries "404": a failure whose text does (the
// address is part of it) ends the listing's retries at once.
std::string refused_endpoint() {
  // A short-lived server supplies a port that was just free; the address is copied out before
  // `gone` is destroyed. A port such as 40412 would put "404" into the text, so the loop then
  // tries another server.
  for (;;) {
    FakeTags gone;
    if (gone.base_url().find("404") == std::string::npos) return gone.base_url();
  }
}

// Advances `clock` through the listing's two pauses once its subject waits for each.
std::thread advance_pauses(brisel_core::sync::ManualClock& clock, std::vector<milliseconds>& seen) {
  // The thread keeps references to `clock` and `seen`, so both must outlive it, and the caller may
  // read `seen` only after joining. Start it before the listing, which blocks its own thread while
  // it pauses.
  return std::thread([&clock, &seen] {
    for (int i = 0; i < 2; ++i) {
      // The 20 seconds are real time. If no pause comes, the thread gives up and `seen` stays
      // short, which a comparison of the pauses then shows.
      if (!clock.await_waiters(1, seconds(20))) return;
      auto deadline = clock.next_deadline();
      // Measured before the clock moves, so the entry is the time still to wait: 300 ms for the
      // first pause. Advancing by the same amount lands exactly on the deadline.
      seen.push_back(std::chrono::duration_cast<milliseconds>(*deadline - clock.now()));
      clock.advance(*deadline - clock.now());
    }
  });
}

TEST(OllamaFormatSize, UnitsOf1024WithOneDecimal) {
  // The unit is chosen before rounding: 1,048,575 bytes is one byte short of a megabyte, so it
  // stays in KB and 1023.999 rounds to "1024.0 KB". 4,661,224,676 divided by 1024 three times is
  // about 4.34, hence "4.3 GB". Values below 1024, negative ones included, are printed as plain
  // bytes.
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"}, {1'048'575, "1024.0 KB"},
                                                        {1'572'864, "1.5 MB"}, {4'661'224'676, "4.3 GB"}, {-5, "-5 B"}};
  for (auto [bytes, text] : cases) EXPECT_EQ(ollama::format_size(bytes), text) << bytes;
}

TEST(OllamaListing, TheServersListInItsOrder) {
  FakeTags server;
  // "b" comes before "a" so that any sorting would show, and the extra field "x" must be ignored.
  server.body = R"({"models": [{"name": "b:latest", "model": "b:latest", "modified_at": "2026-01-01T00:00:00Z", "size": 4661224676, "x": 1},
                               {"name": "a:7b", "model": "a:7b", "modified_at": "m", "size": 1024}]})";
  auto models = ollama::get_ollama_models(server.base_url());
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(json(*models), json::parse(R"([{"name":"b:latest","id":"b:latest","size":"4.3 GB","modified":"2026-01-01T00:00:00Z"},
                                          {"name":"a:7b","id":"a:7b","size":"1.0 KB","modified":"m"}])"));
  server.body = R"({"models": [{"name": "a", "model": "a", "modified_at": "m", "size": 1.5}]})";
  // The HTTP step is called directly because its error carries a kind, while `get_ollama_models`
  // gives only text. A fractional size must fail the parse, not be rounded.
  auto bad = ollama::get_models_via_http_async(server.base_url());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ollama::OllamaError::Kind::ParseError);
}

TEST(OllamaListing, RetriesPauseFallBackToTheToolAndStopAtTheRightFailures) {
  FakeCli cli;
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ollama::OllamaConfig config;
  config.clock = clock;

  // A 404 stops at once, whatever the endpoint.
  FakeTags server;
  server.status = 404;
  // Nothing advances the manual clock during this call, so it can return only if the listing does
  // not pause for a retry.
  auto not_found = ollama::get_ollama_models(server.base_url(), config);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(server.requests, 1);
  EXPECT_NE(not_found.error().find("404 Not Found"), std::string::npos) << not_found.error();

  // A local server failing three times, 300 ms and 600 ms apart, then the tool's list.
  server.status = 500;
  // The 404 step left the count at 1; from zero, the three expected requests are the first try and
  // two retries.
  server.requests = 0;
  // The rows probe how the table is split. The size takes two fields and the remaining ones are
  // joined as the modified text, without the carriage return: "4.7 GB", then "2 days ago".
  // `short:1` has only three fields and is dropped; `four:1` has four and is kept with an empty
  // modified text.
  cli.answer(0, "NAME ID SIZE MODIFIED\nexample:latest 0123456789ab 4.7 GB 2 days ago\r\nshort:1 abc 1.0\nfour:1 def 2 MB\n", "");
  std::vector<milliseconds> pauses;
  auto advancer = advance_pauses(*clock, pauses);
  auto from_cli = ollama::get_ollama_models(server.base_url(), config);
  advancer.join();
  ASSERT_TRUE(from_cli) << from_cli.error();
  EXPECT_EQ(server.requests, 3);
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  EXPECT_EQ(*from_cli, (std::vector<ollama::OllamaModel>{{"example:latest", "0123456789ab", "4.7 GB", "2 days ago"}, {"four:1", "def", "2 MB", ""}}));

  // A remote endpoint (no loopback marker in its text) gets only the HTTP error.
  server.requests = 0;
  // The previous step did start the tool, so without this the check that it was not run would see
  // the old marker.
  cli.forget_runs();
  pauses.clear();
  advancer = advance_pauses(*clock, pauses);
  // The port is the same fake server's, so the 500 comes back as before; only the address text
  // differs, and that text decides whether the tool is tried.
  auto remote = ollama::get_ollama_models("http://0.0.0.0:" + std::to_string(server.port()), config);
  advancer.join();
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error");
  EXPECT_FALSE(cli.ran());

  // A refused local server with the tool missing: the retry summary, then the tool's failure.
  cli.remove();
  const std::string refused = refused_endpoint();
  pauses.clear();
  advancer = advance_pauses(*clock, pauses);
  auto neither = ollama::get_ollama_models(refused, config);
  advancer.join();
  ASSERT_FALSE(neither);
  // Builds the text shared by the retried and the single refusal; only the retried one gets the
  // "Failed after 2 retries: " prefix. The doubled full stop is expected: the inner message ends
  // with one and the wrapper adds its own before its advice.
  const auto refusal = [](const std::string& address) {
    return "Network error: Cannot connect to " + address +
           ". Please check if the server is running.. Please check your connection and endpoint URL.\n\n"
           "Also tried CLI: Network error: Ollama CLI not found or not in PATH: No such file or directory. "
           "Please check your connection and endpoint URL.";
  };
  EXPECT_EQ(neither.error(), "Failed after 2 retries: " + refusal(refused));

  // The same refusal at an address whose text carries "404" is not tried again: no pause, one
  // failure's text, then the tool's.
  const std::string marked = refused + "/404";
  // Run on another thread because a pause on the unmoved manual clock would block this one and the
  // test could not report it.
  auto once = std::async(std::launch::async, [&] { return ollama::get_ollama_models(marked, config); });
  // The future made by std::async waits for its task when destroyed. The clock is therefore pushed
  // on until the listing ends before the test fails; leaving earlier would hang in that
  // destructor.
  if (once.wait_for(seconds(20)) != std::future_status::ready) {
    while (once.wait_for(milliseconds(10)) != std::future_status::ready) clock->advance(seconds(1));
    FAIL() << "the listing paused to try again";
  }
  EXPECT_EQ(once.get().error(), refusal(marked));
}

TEST(OllamaListing, EndpointChecksEmptyListsAndTheDeadlineNeverReachTheTool) {
  FakeCli cli;
  // The tool has a usable list ready, so a wrong fallback would turn the expected errors into
  // successes as well as leave the marker.
  cli.answer(0, "NAME ID SIZE MODIFIED\nexample:latest 0123456789ab 4.7 GB now\n", "");
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  ollama::OllamaConfig config;
  config.clock = clock;

  auto invalid = ollama::get_ollama_models("localhost:11434", config);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");

  FakeTags server;
  auto empty = ollama::get_ollama_models(server.base_url(), config);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");

  server.hang = true;
  std::thread deadline([&] {
    // The clock moves only once the listing has set its timer; five seconds added earlier would
    // not count towards a deadline that starts later.
    if (clock->await_timers(1, seconds(20))) clock->advance(seconds(5));
  });
  auto hung = ollama::get_ollama_models(server.base_url(), config);
  deadline.join();
  // Lets the held handler finish once the listing has given up on it.
  server.release = true;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  // The marker was not cleared along the way, so this one check covers the invalid endpoint, the
  // empty list and the deadline.
  EXPECT_FALSE(cli.ran());
}

TEST(OllamaListing, TheToolsFailuresAndEmptyTables) {
  FakeCli cli;
  // The only row has three words, one too few for a model, so the table counts as empty and gives
  // the same message as an empty server list.
  cli.answer(0, "NAME ID SIZE MODIFIED\nonly three fields\n", "");
  EXPECT_EQ(ollama::get_models_via_cli().error(), "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
  cli.answer(1, "", "could not connect to ollama app");
  EXPECT_EQ(ollama::get_models_via_cli().error(), "Ollama server error: Ollama CLI error: could not connect to ollama app");
}

// A pull server whose streamed body the test writes piece by piece.
class FakePull {
 public:
  // The pieces are captured by value down to the content provider, because httplib calls it to
  // write the body after the handler has returned. The request is recorded before any hold, so a
  // test can see that a pull has arrived while its body is still held back.
  explicit FakePull(std::vector<std::string> pieces, int status = 200)
      : server_([this, pieces, status](httplib::Server& s) {
          s.Post("/api/pull", [this, pieces, status](const httplib::Request& req, httplib::Response& res) {
            last_body = req.body;
            ++pulls;
            res.status = status;
            res.set_chunked_content_provider("application/x-ndjson", [this, pieces](std::size_t, httplib::DataSink& sink) {
              while (hold && !server_.stopping()) server_.pause(milliseconds(5));
              for (const auto& piece : pieces) {
                sink.write(piece.data(), piece.size());
                server_.pause(milliseconds(20));  // lets the client read the pieces apart
              }
              sink.done();
              return true;
            });
          });
          s.Delete("/api/delete", [this](const httplib::Request& req, httplib::Response& res) {
            last_body = req.body;
            res.status = delete_status;
            res.set_content(delete_status == 200 ? "" : "model 'x' not found", "text/plain");
          });
          s.Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"modelfile": "PARAMETER num_ctx 12288"})", "application/json");
          });
        }) {}
  std::string base_url() const { return server_.base_url(); }
  // Not atomic, so read it after the call that sent the request has returned.
  std::string last_body;
  std::atomic<bool> hold{false};
  std::atomic<int> pulls{0};
  std::atomic<int> delete_status{200};

 private:
  FakeHttpServer server_;
};

// Turns each event into one comparable string. nlohmann's json keeps object keys sorted, so the
// dumped text does not depend on the order in which the fields were set.
std::vector<std::string> event_lines(const test_support::CommandHarness& h) {
  std::vector<std::string> out;
  for (const auto& e : h.events()) {
    if (e.name.starts_with("ollama-")) out.push_back(e.name + " " + e.payload.dump());
  }
  return out;
}

TEST(OllamaPull, PercentSequenceSplitLinesAndTheCompleteEvent) {
  // Percentages are cut, not rounded, and an event goes out only when the number changes. 129 of
  // 1000 gives 12; 124, whose line is split over two pieces, is 12 again and stays silent; 130
  // gives 13. The blank line, the text that is not JSON and the zero total give no event. The last
  // line gives 5: a drop is still reported, and an error that is not a string does not end the
  // pull.
  FakePull server({R"({"status":"pulling","completed":0,"total":1000})" "\n",
                   R"({"completed":129,"total":1000})" "\n" R"({"completed":124,"tot)", R"(al":1000})" "\n",
                   R"({"completed":130,"total":1000})" "\n\nnot json\n" R"({"status":"x","total":0,"completed":0})" "\n",
                   R"({"completed":50,"total":1000,"error":7})" "\n"});
  test_support::CommandHarness h;
  auto reply = h.call("pull_ollama_model", {{"modelName", "m:1"}, {"endpoint", server.base_url()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(server.last_body), (json{{"name", "m:1"}, {"stream", true}}));
  EXPECT_EQ(event_lines(h), (std::vector<std::string>{R"(ollama-model-download-progress {"modelName":"m:1","progress":12})",
                                                      R"(ollama-model-download-progress {"modelName":"m:1","progress":13})",
                                                      R"(ollama-model-download-progress {"modelName":"m:1","progress":5})",
                                                      R"(ollama-model-download-complete {"modelName":"m:1"})"}));
}

TEST(OllamaPull, ErrorLinesEndThePullWithTheErrorEvent) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int status;
    std::string error;  // the command's error; the event's is the same unless `event_error` says
    std::string event_error;
  };
  // In the first case a success line follows the error and must not bring a complete event. The
  // second has its error in the stream's last bytes, so what remains without a line feed must
  // still be read. For a bad status the command's text wraps the status in "Failed to pull model
  // (...)", while the event carries it bare.
  const Case cases[] = {
      {"error line", {R"({"completed":10,"total":100})" "\n" R"({"error":"pull model manifest: not found"})" "\n" R"({"status":"success"})" "\n"},
       200, "Ollama error: pull model manifest: not found", ""},
      {"last error line without a line feed", {R"({"status":"pulling"})" "\n", R"({"error":"disk full"})"}, 200, "Ollama error: disk full", ""},
      {"unsuccessful status", {"no such model"}, 500, "Failed to pull model (HTTP 500 Internal Server Error): no such model",
       "HTTP 500 Internal Server Error: no such model"},
      // What the server says reaches the pages without its terminal escapes.
      {"escapes in an error line", {R"({"error":"disk \u001b[31mfull\u001b]0;x\u0007"})" "\n"}, 200, "Ollama error: disk full", ""},
      {"escapes in a status body", {"no \x1b[1msuch\x1b[0m model\a"}, 500, "Failed to pull model (HTTP 500 Internal Server Error): no such model",
       "HTTP 500 Internal Server Error: no such model"},
  };
  for (const auto& c : cases) {
    FakePull server(c.pieces, c.status);
    test_support::CommandHarness h;
    auto reply = h.call("pull_ollama_model", {{"modelName", "m"}, {"endpoint", server.base_url()}});
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), json(c.error)) << c.what;
    const auto lines = event_lines(h);
    ASSERT_FALSE(lines.empty()) << c.what;
    const json expected{{"modelName", "m"}, {"error", c.event_error.empty() ? c.error : c.event_error}};
    // Only the last event is compared, since progress may come first, as with the 10 of 100 in the
    // first case.
    EXPECT_EQ(lines.back(), "ollama-model-download-error " + expected.dump()) << c.what;
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("ollama-model-download-complete")) << c.what;
  }
  // A stream that ends without an error line counts as complete even if no success status was
  // sent.
  FakePull no_status({R"({"status":"pulling"})" "\n"});
  test_support::CommandHarness h;
  ASSERT_TRUE(h.call("pull_ollama_model", {{"modelName", "m"}, {"endpoint", no_status.base_url()}}));
  EXPECT_EQ(event_lines(h), std::vector<std::string>{R"(ollama-model-download-complete {"modelName":"m"})"});
}

TEST(OllamaPull, ASecondPullOfOneNameIsRefusedAndAFailedSendCanBeRetried) {
  FakePull server({R"({"status":"success"})" "\n"});
  server.hold = true;
  test_support::CommandHarness h;
  std::optional<ipc::Reply> first;
  std::thread running([&] { first = h.call("pull_ollama_model", {{"modelName", "big"}, {"endpoint", server.base_url()}}); });
  // The name is tracked before the request goes out: once the server has it, a duplicate is refused.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return server.pulls > 0; })) << "the pull never reached the server";
  ASSERT_EQ(server.pulls, 1);
  // Sent while the first pull's body is still held, so the refusal has to come from the tracked
  // name and not from a finished download.
  ipc::Reply second = h.call("pull_ollama_model", {{"modelName", "big"}, {"endpoint", server.base_url()}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), json("Model big is already being downloaded"));
  // Has its own server because the first one would hold this pull too.
  FakePull other({R"({"status":"success"})" "\n"});
  EXPECT_TRUE(h.call("pull_ollama_model", {{"modelName", "small"}, {"endpoint", other.base_url()}})) << "another name proceeds";
  server.hold = false;
  running.join();
  ASSERT_TRUE(first && *first) << (first ? first->error().dump() : "no answer");

  const std::string refused = refused_endpoint();
  // The same name is used again after a completed pull, then after a failed connection. Both must
  // release it, or an attempt would answer that the model is already being downloaded.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = h.call("pull_ollama_model", {{"modelName", "big"}, {"endpoint", refused}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), json("Cannot connect to " + refused + ". Please check if the Ollama server is running.")) << attempt;
  }
}

TEST(OllamaModels, DeleteAndContext) {
  // No pieces are needed, because only the delete and show routes are used here.
  FakePull server({});
  test_support::CommandHarness h;
  ASSERT_TRUE(h.call("delete_ollama_model", {{"modelName", "x"}, {"endpoint", server.base_url()}}));
  EXPECT_EQ(json::parse(server.last_body), (json{{"name", "x"}}));
  server.delete_status = 404;
  EXPECT_EQ(h.call("delete_ollama_model", {{"modelName", "x"}, {"endpoint", server.base_url()}}).error(),
            json("Failed to delete model (HTTP 404 Not Found): model 'x' not found"));
  const std::string refused = refused_endpoint();
  EXPECT_EQ(h.call("delete_ollama_model", {{"modelName", "x"}, {"endpoint", refused}}).error(),
            json("Cannot connect to " + refused + ". Please check if the Ollama server is running."));

  auto context = h.call("get_ollama_model_context", {{"modelName", "ctx-model"}, {"endpoint", server.base_url()}});
  ASSERT_TRUE(context) << context.error();
  // The number is taken from the `num_ctx` parameter in the modelfile text that the fake server
  // returns.
  EXPECT_EQ(*context, json(12288));
  // Same model name at an address that refuses: the call still succeeds, with the default 4000,
  // and the 12288 read from the other endpoint is not carried over.
  auto unreachable = h.call("get_ollama_model_context", {{"modelName", "ctx-model"}, {"endpoint", refused}});
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(*unreachable, json(4000));
}

}  // namespace ollama_integration_test
}  // namespace
