// Model downloads against a fake hub on 127.0.0.1: progress and completion events, refused and
// failed downloads, cancellation, the no-data time-out, and that a good model file survives
// every failed or cancelled download of it.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <future>
#include <thread>

#include "database/manager.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "crypto/random.h"
#include "support/fake_http_server.h"
#include "support/loopback_server.h"
#include "support/files.h"
#include "support/model_files.h"
#include "whisper_engine/commands.h"

namespace {
namespace downloads_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine;
using whisper_engine::ModelStatus;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::write_model_file;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using namespace std::chrono_literals;

// A file of exactly this size counts as complete. The number also stands in the error text
// expected for a download that is too small.
constexpr std::uint64_t kQ5Minimum = 28'311'552;  // tiny-q5_1: 27 MiB
// The first part of the path is the account that point_hub_at stores, so the two must change
// together.
constexpr const char* kPath = "/acct/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin";

// Zeros with the magic written over the first bytes, so the length stays as asked. The default
// passes the engine's header check; another magic gives a file that is wrong in its header alone.
std::string model_bytes(std::uint64_t size, std::string_view magic = "lmgg") {
  std::string body(size, '\0');
  body.replace(0, magic.size(), magic);
  return body;
}

using brisel_core::test_support::read_file;

// A hub serving `body` in pieces, pausing before each piece after the first; with `cut_at`, the
// connection drops after that many bytes although the full length was announced.
void serve_slowly(httplib::Server& s, const FakeHttpServer* const* server, std::string body, std::size_t piece,
                  std::chrono::milliseconds gap, std::size_t cut_at = SIZE_MAX) {
  // Takes a pointer to a pointer because the routes are set up while the server is still being
  // constructed. The test fills in the pointer right after that, before it sends any request.
  s.Get(kPath, [server, body = std::move(body), piece, gap, cut_at](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [server, &body, piece, gap, cut_at](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) (*server)->pause(gap);
                               // Returning false makes the HTTP library give up the transfer, so
                               // the client sees the connection end short of the announced length.
                               if ((*server)->stopping() || offset >= cut_at) return false;
                               // The smallest of a piece, what is left and what remains before the
                               // cut. With 1 MiB pieces and a cut at 5 MiB, offsets 0 to 4 MiB are
                               // sent and the call at 5 MiB returns false.
                               const std::size_t n = std::min({piece, body.size() - offset, cut_at - offset});
                               sink.write(body.data() + offset, n);
                               return true;
                             });
  });
}

// A model hub on 127.0.0.1 as the real one is built: the model's address redirects to storage
// elsewhere (stating the file's SHA-256 in X-Linked-Etag, when told to), and the storage serves the
// file with an ETag, honouring Range and If-Range. Its first answer may break off after `cut_at`
// bytes; `piece` bytes go out every `gap`. One request per connection.
class ModelHost {
 public:
  // One entry for each request that reaches the storage; the redirect before it is not recorded.
  struct Seen {
    std::string range;     // the request's Range, empty when none
    std::string if_range;  // the request's If-Range, empty when none
  };
  // The fields down to gap are read without the lock while a request is served, so a test changes
  // them only when no download is running.
  std::string body;
  // The quotes belong to the value, because a request's If-Range is compared with it as a whole
  // string.
  std::string etag = "\"v1\"";
  std::string stated_sha256;  // put on the redirect when not empty
  // A position in the file, counted from its start; SIZE_MAX means no cut.
  std::size_t cut_at = SIZE_MAX;
  std::size_t piece = 1 << 20;
  std::chrono::milliseconds gap{0};

  ModelHost() : server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy made under the lock, since a connection may be adding an entry at the same
  // time.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Looks the name up in a lower-case copy, so name must be given in lower case, but cuts the
  // value from the original, which keeps the case of an ETag.
  static std::string header(const std::string& head, std::string name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break before the name matters: without it, a search for "range:" would also match
    // the end of "if-range:".
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Three more than the name: two for the line break and one for the colon.
    const auto from = at + name.size() + 3;
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  // Answers one request on fd: a redirect for the model's address, the file for any other. The
  // client therefore comes twice per download, on two connections.
  void serve(int fd, const std::atomic<bool>& stopping) {
    using brisel_core::test_support::send_all;
    std::string head;
    char buffer[4096];
    // The head may arrive in several reads, so it is gathered until the blank line. A closed
    // connection or an error ends the request without an answer.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.starts_with(std::string("GET ") + kPath + " ")) {
      std::string answer = "HTTP/1.1 302 Found\r\nLocation: /storage/blob\r\nContent-Length: 0\r\nConnection: close\r\n";
      if (!stated_sha256.empty()) answer += "X-Linked-Etag: \"" + stated_sha256 + "\"\r\n";
      send_all(fd, answer + "\r\n");
      return;
    }
    const std::string range = header(head, "range");
    const std::string if_range = header(head, "if-range");
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({range, if_range});
      // Decided under the same lock as the entry is added, so exactly one request is the first.
      // Later ones get everything they ask for, which lets a cut download be finished.
      cut = seen_.size() == 1 && cut_at != SIZE_MAX;
    }
    std::size_t from = 0;
    // A range counts only if it comes without If-Range or with the current ETag; otherwise the
    // whole file is sent from 0. For "bytes=14161948-", stoull stops at the dash and gives
    // 14161948.
    if (range.starts_with("bytes=") && (if_range.empty() || if_range == etag)) from = std::stoull(range.substr(6));
    // The last position is inclusive, hence size minus one: for a file of 28323897 bytes continued
    // at 14161948, the header says 14161948-28323896/28323897.
    std::string answer = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                        std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n"
                                  : std::string("HTTP/1.1 200 OK\r\n");
    // Announces all that is left even when the answer will be cut, and that is how the client can
    // tell that bytes are missing.
    answer += "ETag: " + etag + "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, answer)) return;
    const std::size_t end = cut ? cut_at : body.size();
    // The stop flag is looked at before each piece, so a server being shut down does not have to
    // send the rest of a large body.
    for (std::size_t at = from; at < end && !stopping.load();) {
      const std::size_t n = std::min(piece, end - at);
      if (!send_all(fd, std::string_view(body).substr(at, n))) return;
      at += n;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Being declared last, it is also constructed last, so no request can be served before the
  // fields exist.
  brisel_core::test_support::LoopbackServer server_;  // last: its handlers read the members above
};

// Downloads run here as in the program: the command reads the hub's address and account from the
// database and hands the work to the engine in the slot. A test therefore points the hub at its
// server before calling the command.
struct Downloads : testing::Test {
  CommandHarness h;
  fs::path models = h.data_dir() / "models";
  // The real bounds but a shorter wait for the next byte.
  static brisel_core::http::ClientOptions limits(std::uint64_t max_bytes) {
    auto options = whisper_engine::download_client_options(max_bytes);
    // The expected text of the stalled download names these 5000 ms, so both change together.
    options.no_data_timeout = 5000ms;
    return options;
  }

  void SetUp() override {
    commands::models_dir(h.app()).set(models);
    // The hub settings live in the database. A failed ASSERT in SetUp also keeps the test's body
    // from running.
    ASSERT_TRUE(h.open_database());
    auto engine = whisper_engine::WhisperEngine::new_with_models_dir(models, whisper_engine::EngineOptions{.download_limits = limits});
    commands::engine_slot(h.app()).set(engine.value());
  }
  void TearDown() override {
    // The state is looked up and tested because TearDown runs even when SetUp stopped before the
    // database was open.
    if (auto state = h.app().state().get<app_lib::state::AppState>()) state->db_manager->cleanup();
    commands::engine_slot(h.app()).set(nullptr);
  }
  std::shared_ptr<whisper_engine::WhisperEngine> engine() { return commands::engine_slot(h.app()).get(); }
  void point_hub_at(const FakeHttpServer& server) { point_hub_at(server.base_url()); }
  void point_hub_at(const std::string& base_url) {
    auto pool = h.app().state().get<app_lib::state::AppState>()->pool();
    // An ASSERT in a helper leaves only the helper: the test is marked as failed but goes on.
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, base_url));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubAccountSetting, "acct"));
  }
  ModelStatus status(const std::string& name) { return engine()->model_info(name).value().status; }
  // Events pile up over the whole test, so after two downloads this holds the percentages of both,
  // in the order they were sent.
  std::vector<int> progress_values() {
    std::vector<int> out;
    for (const auto& e : h.events()) {
      if (e.name == "model-download-progress") out.push_back(e.payload["progress"].get<int>());
    }
    return out;
  }
  // Everything but progress, whose number of events depends on how the bytes arrive; what remains
  // can be compared exactly.
  std::vector<std::string> outcome_events() {
    std::vector<std::string> out;
    for (const auto& e : h.events()) {
      if (e.name != "model-download-progress") out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(Downloads, CompletesWithProgressAndInstallsTheFile) {
  const std::string body = model_bytes(kQ5Minimum + 12345);
  std::string agent;
  FakeHttpServer server([&](httplib::Server& s) {
    s.Get(kPath, [&](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.set_content(body, "application/octet-stream");
    });
  });
  point_hub_at(server);
  engine()->discover_models();

  ASSERT_EQ(h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}), json(nullptr));
  EXPECT_EQ(agent, "Brisel/0.4.3");
  const auto progress = progress_values();
  // The checks below read the first value and the last two, so a shorter list must stop the test
  // here.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress[progress.size() - 1], 100);
  EXPECT_EQ(progress[progress.size() - 2], 100) << "the chunk that completes the body, then the end of the body";
  // Equal neighbours are allowed, which the two closing values of 100 need.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(outcome_events(), (std::vector<std::string>{"model-download-complete"}));
  // Completion is the last event, so a page has seen 100 percent before it.
  EXPECT_EQ(h.events().back().payload, json({{"modelName", "tiny-q5_1"}}));

  EXPECT_EQ(read_file(models / "ggml-tiny-q5_1.bin"), body);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());
}

TEST_F(Downloads, RefusedAndFailedDownloadsReportTheirCause) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    // The cause without the command's prefix: the event carries it as it stands, while the
    // returned error puts "Failed to download model: " before it.
    std::string error;
  };
  // The bodies are made before any server answers, so an answer never waits on making one.
  const std::string small = model_bytes(1'048'576);
  // Large enough to pass the size check, so it is the header that gets it refused.
  const std::string html = model_bytes(kQ5Minimum, "<htm");
  const Case cases[] = {
      {"404", [](httplib::Response& res) { res.status = 404; }, "Download failed with status: 404 Not Found"},
      {"too small", [&](httplib::Response& res) { res.set_content(small, "application/octet-stream"); },
       "Downloaded model file is too small: 1048576 bytes (expected at least 28311552 bytes)"},
      {"wrong header", [&](httplib::Response& res) { res.set_content(html, "text/html"); },
       "Invalid model file: missing GGML/GGUF magic number. Found: \"<htm\""},
  };
  for (const auto& c : cases) {
    // A new server for each case; it is gone before the loop moves on, so holding c by reference
    // is sound.
    FakeHttpServer server([&](httplib::Server& s) { s.Get(kPath, [&](const httplib::Request&, httplib::Response& res) { c.respond(res); }); });
    point_hub_at(server);
    engine()->discover_models();
    // Events of earlier cases are still in the list. Without this count, the last event could be
    // the previous case's error.
    const auto before = h.events().size();
    EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}), std::unexpected(json("Failed to download model: " + c.error)))
        << c.name;
    ASSERT_GT(h.events().size(), before);
    EXPECT_EQ(h.events().back().name, "model-download-error") << c.name;
    EXPECT_EQ(h.events().back().payload, json({{"error", c.error}, {"modelName", "tiny-q5_1"}})) << c.name;
    EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin")) << c.name;
    // Nothing is kept of a refused file, whereas a transfer that broke off leaves its part to be
    // continued.
    EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part")) << c.name;
    EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing()) << c.name;
  }

  // A name outside the catalogue is refused as unsupported, even one shaped like a path, and the
  // refusal is also sent as an event.
  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "../../etc/passwd"}}),
            std::unexpected(json("Failed to download model: Unsupported model: ../../etc/passwd")));
  EXPECT_EQ(h.events().back().name, "model-download-error");
}

TEST_F(Downloads, InterruptedOrStalledRedownloadKeepsTheGoodFile) {
  // Seven bytes over the minimum, while the dropping server offers 99 over and the stalling one
  // none, so the old file cannot be taken for either.
  const fs::path installed = write_model_file(models / "ggml-tiny-q5_1.bin", kQ5Minimum + 7);
  const std::string old_content = read_file(installed);
  engine()->discover_models();
  ASSERT_EQ(status("tiny-q5_1"), ModelStatus::available());

  const FakeHttpServer* self = nullptr;
  // Sends five pieces of 1 MiB without a pause, then drops the connection.
  FakeHttpServer dropping([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum + 99), 1 << 20, 0ms, 5 << 20); });
  self = &dropping;
  point_hub_at(dropping);
  auto dropped = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  ASSERT_FALSE(dropped);
  // Only the start is compared, since the rest describes how the connection broke.
  EXPECT_TRUE(dropped.error().get<std::string>().starts_with("Failed to download model: Failed to read chunk: ")) << dropped.error();
  EXPECT_EQ(read_file(installed), old_content);
  EXPECT_EQ(fs::file_size(models / "ggml-tiny-q5_1.bin.part"), 5u << 20) << "kept for the next download to continue";
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());

  const FakeHttpServer* stalled_self = nullptr;
  // The next piece is due after 60 s, far beyond the 5000 ms the fixture allows without data.
  FakeHttpServer stalling([&](httplib::Server& s) { serve_slowly(s, &stalled_self, model_bytes(kQ5Minimum), 1 << 20, 60s); });
  stalled_self = &stalling;
  point_hub_at(stalling);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  EXPECT_EQ(stalled, std::unexpected(json("Failed to download model: Failed to read chunk: no data received for 5000 ms")));
  // 30 s lies between the 5 s limit and the 60 s pause, so passing means the client gave up and
  // did not wait for the next piece.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(read_file(installed), old_content);
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());
}

// A download cut at half keeps its part, and the next continues it where the host still serves the
// same file, and ends with the whole file checked against its size and the digest the hub stated.
// Where the host's file changed meanwhile, or the part was left without its record by a program
// that ended, the download still ends with exactly the file served; a digest that does not match
// removes what was fetched.
TEST_F(Downloads, ACutDownloadContinuesFromItsPartAndEndsVerified) {
  const fs::path part = models / "ggml-tiny-q5_1.bin.part";
  const fs::path model = models / "ggml-tiny-q5_1.bin";
  std::string first = model_bytes(kQ5Minimum + 12345);
  // Scatters varied bytes over the zeros, so that a rest joined at the wrong place shows up.
  // Starting at 4 leaves the magic alone.
  for (std::size_t i = 4; i < first.size(); i += 997) first[i] = static_cast<char>(i % 251);
  std::string second = first;
  // One changed byte near the end: same length and same first half, so neither reveals the change;
  // the ETag and the digest do.
  second[second.size() - 10] ^= 0x5A;
  // For 28323897 bytes the half is 14161948, giving "bytes=14161948-".
  const std::string half = "bytes=" + std::to_string(first.size() / 2) + "-";
  struct Case {
    const char* name;
    std::function<void(ModelHost&)> between;  // what changes at the host before the second download
    bool without_record = false;
    std::string stated;    // the digest the hub states; empty: that of what it serves
    std::string expected;  // the error of the second download; empty: it installs what the host serves
    std::vector<std::string> if_range;  // of the two requests
  };
  // The last column shows where the ETag is kept: once the record is removed, the second request
  // still asks for the rest by the size of the part, but has no If-Range to send.
  const Case cases[] = {
      {"continued", [](ModelHost&) {}, false, "", "", {"", "\"v1\""}},
      {"the host's file changed", [&](ModelHost& host) {
         host.body = second;
         host.etag = "\"v2\"";
         host.stated_sha256 = brisel_core::crypto::sha256_hex(second);
       }, false, "", "", {"", "\"v1\""}},
      {"a part left without its record", [](ModelHost&) {}, true, "", "", {"", ""}},
      {"a digest that does not match", [](ModelHost&) {}, false, std::string(64, 'a'),
       "Downloaded model file does not match the digest its host stated (sha256 " + brisel_core::crypto::sha256_hex(first) + ", stated " +
           std::string(64, 'a') + ")",
       {"", "\"v1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have installed the model; removing a file that is not there is no error.
    fs::remove(model);
    ModelHost host;
    host.body = first;
    host.stated_sha256 = c.stated.empty() ? brisel_core::crypto::sha256_hex(first) : c.stated;
    host.cut_at = first.size() / 2;
    point_hub_at(host.base_url());
    engine()->discover_models();

    auto cut = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().get<std::string>().starts_with("Failed to download model: Failed to read chunk: ")) << cut.error();
    // Has to hold before going on, because the range of the second request is worked out from this
    // size.
    ASSERT_EQ(fs::file_size(part), first.size() / 2);
    EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
    if (c.without_record) fs::remove(fs::path(part.string() + ".json"));
    // The host changes between the two downloads, while no request is being served.
    c.between(host);

    const auto events_before = h.events().size();
    auto again = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
    const auto seen = host.seen();
    // Two storage requests for two downloads, so the client did not quietly retry either of them.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[1].range, half) << "asked for the rest";
    EXPECT_EQ(seen[0].if_range, c.if_range[0]);
    EXPECT_EQ(seen[1].if_range, c.if_range[1]) << "tied to the file the bytes came from";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(fs::path(part.string() + ".json")));
    // With a wrong digest even a complete transfer installs nothing, and both the part and its
    // record are gone, so the next download starts afresh.
    if (!c.expected.empty()) {
      EXPECT_EQ(again, std::unexpected(json("Failed to download model: " + c.expected)));
      EXPECT_FALSE(fs::exists(model));
      EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
      continue;
    }
    ASSERT_EQ(again, json(nullptr)) << again.error();
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 28 MB.
    EXPECT_TRUE(read_file(model) == host.body) << "exactly the file served";
    EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());
    if (std::string(c.name) == "continued") {
      const auto events = h.events();
      ASSERT_GT(events.size(), events_before);
      // 14161948 of 28323897 bytes is 49.99 percent, cut down to 49.
      EXPECT_EQ(events[events_before].payload["progress"], 49) << "progress goes on from the half already there";
    }
  }
}

// A steady honest line slower than the whole-request bound downloads once had (the largest model
// within 144 minutes, so at least 2.9 Mbit/s) brings the file: three such bounds' worth of time at
// a steady rate ends well within the bound of today. Every time limit is the real one of the
// largest model's file but the whole request's, shortened so that an old bound is 2 s.
TEST_F(Downloads, ASteadyLineSlowerThanTheOldWholeBoundBringsTheModel) {
  namespace we = whisper_engine;
  constexpr auto kOldBound = std::chrono::seconds(8646);  // 10 minutes per 256 MiB of the largest model and a quarter
  // 8646 / 2 = 4323, and dividing the old bound by that gives the 2 s used here.
  constexpr std::int64_t kShorter = kOldBound.count() / 2;
  std::uint64_t asked = 0;
  auto limits = [&](std::uint64_t max_bytes) {
    asked = max_bytes;
    // Built from the largest model whatever size is asked for. The size the engine did ask for is
    // kept in asked and checked at the end.
    auto options = we::download_client_options(we::most_download_bytes(*we::find_catalogue_entry("large-v3")));
    // Only the limit on the whole request is scaled; the others keep their real length.
    options.total_timeout /= kShorter;
    return options;
  };
  // An engine of its own with these limits; the one in the slot keeps the fixture's.
  auto slow = we::WhisperEngine::new_with_models_dir(models, we::EngineOptions{.download_limits = limits}).value();
  ModelHost host;
  host.body = model_bytes(56u << 20);
  host.piece = 256 * 1024;
  // 56 MiB in pieces of 256 KiB makes 224 pieces, and 224 pauses of 28 ms take about 6.3 s.
  host.gap = std::chrono::milliseconds(28);  // 56 MiB in over 6 s: three old bounds
  const auto started = std::chrono::steady_clock::now();
  // Goes straight to the engine with a full address, so the hub settings play no part, and passes
  // no progress callback.
  auto fetched = slow->download_model_from_url("base-q5_1", host.base_url() + kPath, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(fetched) << fetched.error().message;
  // 3 * (8646 s / 4323) = 6 s, just under the time the pauses alone take. A larger piece or a
  // shorter gap would break this check.
  EXPECT_GT(took, 3 * (kOldBound / kShorter)) << "the transfer outlasted three old bounds";
  EXPECT_EQ(asked, we::most_download_bytes(*we::find_catalogue_entry("base-q5_1"))) << "the bound is the file's own";
  EXPECT_EQ(fs::file_size(models / "ggml-base-q5_1.bin"), 56u << 20);
}

TEST_F(Downloads, CancelDuplicateAndScanWhileDownloading) {
  const FakeHttpServer* self = nullptr;
  // 27 pieces with 26 pauses of 50 ms last at least 1.3 s; the steps up to the cancel have to fit
  // into the time the transfer takes.
  FakeHttpServer server([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum), 1 << 20, 50ms); });
  self = &server;
  point_hub_at(server);
  engine()->discover_models();

  EXPECT_EQ(h.call("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}), json("cancelled")) << "nothing to cancel";

  // The command returns when the download ends, so it runs on a thread of its own while the test
  // acts on it.
  auto download = std::async(std::launch::async, [&] { return h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}); });
  // Waits for a first progress event, because the next line calls back() on the list, which must
  // not be empty.
  ASSERT_TRUE(h.wait_for_event("model-download-progress"));
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return progress_values().back() >= 5; })) << "the download's progress";

  // A scan keeps the running download's progress, whatever its partial file looks like.
  const auto scanned = engine()->discover_models();
  const auto& q5 = *std::find_if(scanned.begin(), scanned.end(), [](const auto& m) { return m.name == "tiny-q5_1"; });
  EXPECT_EQ(q5.status.kind, ModelStatus::Kind::Downloading);
  // At least 5 and not an exact value, since the download goes on during the scan.
  EXPECT_GE(q5.status.progress, 5);

  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}),
            std::unexpected(json("Failed to download model: Download already in progress for model: tiny-q5_1")));
  EXPECT_EQ(h.events().back().payload["error"], "Download already in progress for model: tiny-q5_1");
  // The percentage is still moving, so the text is compared only up to it.
  EXPECT_TRUE(h.call("whisper_delete_corrupted_model", {{"modelName", "tiny-q5_1"}})
                  .error()
                  .get<std::string>()
                  .starts_with("Failed to delete model: Can only delete corrupted or available models. Model 'tiny-q5_1' has status: "
                               "Downloading { progress: "));

  EXPECT_EQ(h.call("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}), json("cancelled"));
  // A cancelled download is a success with a null value for its caller; the cancellation is told
  // by an event.
  EXPECT_EQ(download.get(), json(nullptr));
  // The error is that of the refused second download. The cancel at the start, with nothing
  // running, sent no event.
  EXPECT_EQ(outcome_events(), (std::vector<std::string>{"model-download-error", "model-download-cancelled"}));
  // Cancelling removes the part, unlike a broken connection, which keeps it.
  EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
}

TEST_F(Downloads, CancelAnswersPendingWhileCleanUpIsHeldUp) {
  const FakeHttpServer* self = nullptr;
  FakeHttpServer server([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum), 1 << 20, 20ms); });
  self = &server;
  engine()->discover_models();

  // Two signals in opposite directions: reported tells the test that the callback is being held,
  // and release lets the callback return.
  std::promise<void> reported;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  auto download = std::async(std::launch::async, [&] {
    return engine()->download_model_from_url("tiny-q5_1", server.url(kPath), [&](std::uint8_t percent) {
      // Skips a report of 0 percent, so some bytes have arrived by then. The flag keeps set_value
      // to one call, since a second would throw.
      if (first && percent > 0) {
        first = false;
        reported.set_value();
        released.wait();  // the download task is busy and cannot clean up
      }
    });
  });
  reported.get_future().wait();
  // The download cannot end while its callback is held, so the 100 ms run out and the answer is
  // Pending, not an error.
  auto pending = engine()->cancel_download_with_timeout("tiny-q5_1", 100ms);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, whisper_engine::CancelDownloadOutcome::Pending);
  // The cancel was noted although the answer was Pending: once released, the download ends as
  // cancelled without being asked again.
  release.set_value();
  auto outcome = download.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().message, "Download cancelled by user");
  // With the download over, a new cancel has nothing to wait for and answers Cancelled at once.
  EXPECT_EQ(engine()->cancel_download_with_timeout("tiny-q5_1", 100ms), whisper_engine::CancelDownloadOutcome::Cancelled);
}

TEST_F(Downloads, DeleteOnlyAvailableOrCorruptedModels) {
  write_model_file(models / "ggml-tiny-q5_1.bin", kQ5Minimum);
  // 3 MiB is too small for this model, so the scan marks it corrupted, while the file above has
  // just the minimum and counts as available.
  write_model_file(models / "ggml-base-q5_1.bin", 3 * 1'048'576);
  engine()->discover_models();

  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "small"}}),
            std::unexpected(json("Failed to delete model: Can only delete corrupted or available models. Model 'small' has status: Missing")));
  // An unknown name gets a different error from a known model that has no file.
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "nope"}}),
            std::unexpected(json("Failed to delete model: Model 'nope' not found")));
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "base-q5_1"}}), json("Successfully deleted corrupted model 'base-q5_1'"));
  EXPECT_FALSE(fs::exists(models / "ggml-base-q5_1.bin"));

  fs::remove(models / "ggml-tiny-q5_1.bin");  // gone behind the catalogue's back
  // The engine still holds the model as available, since no scan has run. Deleting succeeds with
  // the file already gone, and the status becomes missing.
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "tiny-q5_1"}}), json("Successfully deleted model 'tiny-q5_1'"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
  EXPECT_EQ(status("base-q5_1"), ModelStatus::missing());
}

TEST_F(Downloads, UnusableHubSettingIsRefused) {
  auto pool = h.app().state().get<app_lib::state::AppState>()->pool();
  // No server runs in this test: the refusal comes from the setting itself, before any connection.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, "file:///etc"));
  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny"}}),
            std::unexpected(json("Failed to download model: The model hub address setting is not an http or https address")));
  // The address is acceptable now, so the account name is what gets refused.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, "http://127.0.0.1:1"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubAccountSetting, "../x"));
  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny"}}),
            std::unexpected(json("Failed to download model: The model hub account setting is not a plain name")));
}

}  // namespace downloads_integration_test
}  // namespace
