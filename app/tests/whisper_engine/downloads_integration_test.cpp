// Model downloads against a fake hub on 127.0.0.1: progress and completion events, refused and
// failed downloads, cancellation, the no-data time-out, and that a good model file survives
// every failed or cancelled download of it.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "database/manager.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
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

constexpr std::uint64_t kQ5Minimum = 28'311'552;  // tiny-q5_1: 27 MiB
constexpr const char* kPath = "/acct/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin";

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
  s.Get(kPath, [server, body = std::move(body), piece, gap, cut_at](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [server, &body, piece, gap, cut_at](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) (*server)->pause(gap);
                               if ((*server)->stopping() || offset >= cut_at) return false;
                               const std::size_t n = std::min({piece, body.size() - offset, cut_at - offset});
                               sink.write(body.data() + offset, n);
                               return true;
                             });
  });
}

struct Downloads : testing::Test {
  CommandHarness h;
  fs::path models = h.data_dir() / "models";
  std::shared_ptr<brisel_core::http::HttpClient> http =
      std::make_shared<brisel_core::http::HttpClient>(brisel_core::http::ClientOptions{.user_agent = "Brisel/0.4.3", .no_data_timeout = 5000ms});

  void SetUp() override {
    commands::MODELS_DIR.set(models);
    ASSERT_TRUE(h.open_database());
    auto engine = whisper_engine::WhisperEngine::new_with_models_dir(models, whisper_engine::EngineOptions{.http = http});
    std::lock_guard lock(commands::WHISPER_ENGINE.mutex);
    commands::WHISPER_ENGINE.engine = engine.value();
  }
  void TearDown() override {
    if (auto state = h.app().state().get<app_lib::state::AppState>()) state->db_manager->cleanup();
    std::lock_guard lock(commands::WHISPER_ENGINE.mutex);
    commands::WHISPER_ENGINE.engine.reset();
  }
  std::shared_ptr<whisper_engine::WhisperEngine> engine() { return commands::WHISPER_ENGINE.get(); }
  void point_hub_at(const FakeHttpServer& server) {
    auto pool = h.app().state().get<app_lib::state::AppState>()->pool();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, server.base_url()));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubAccountSetting, "acct"));
  }
  ModelStatus status(const std::string& name) { return engine()->model_info(name).value().status; }
  std::vector<int> progress_values() {
    std::vector<int> out;
    for (const auto& e : h.events()) {
      if (e.name == "model-download-progress") out.push_back(e.payload["progress"].get<int>());
    }
    return out;
  }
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
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress[progress.size() - 1], 100);
  EXPECT_EQ(progress[progress.size() - 2], 100) << "the chunk that completes the body, then the end of the body";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(outcome_events(), (std::vector<std::string>{"model-download-complete"}));
  EXPECT_EQ(h.events().back().payload, json({{"modelName", "tiny-q5_1"}}));

  EXPECT_EQ(read_file(models / "ggml-tiny-q5_1.bin"), body);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());
}

TEST_F(Downloads, RefusedAndFailedDownloadsReportTheirCause) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    std::string error;
  };
  // The bodies are made before any server answers, so an answer never waits on making one.
  const std::string small = model_bytes(1'048'576);
  const std::string html = model_bytes(kQ5Minimum, "<htm");
  const Case cases[] = {
      {"404", [](httplib::Response& res) { res.status = 404; }, "Download failed with status: 404 Not Found"},
      {"too small", [&](httplib::Response& res) { res.set_content(small, "application/octet-stream"); },
       "Downloaded model file is too small: 1048576 bytes (expected at least 28311552 bytes)"},
      {"wrong header", [&](httplib::Response& res) { res.set_content(html, "text/html"); },
       "Invalid model file: missing GGML/GGUF magic number. Found: \"<htm\""},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](httplib::Server& s) { s.Get(kPath, [&](const httplib::Request&, httplib::Response& res) { c.respond(res); }); });
    point_hub_at(server);
    engine()->discover_models();
    const auto before = h.events().size();
    EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}), std::unexpected(json("Failed to download model: " + c.error)))
        << c.name;
    ASSERT_GT(h.events().size(), before);
    EXPECT_EQ(h.events().back().name, "model-download-error") << c.name;
    EXPECT_EQ(h.events().back().payload, json({{"error", c.error}, {"modelName", "tiny-q5_1"}})) << c.name;
    EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin")) << c.name;
    EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part")) << c.name;
    EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing()) << c.name;
  }

  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "../../etc/passwd"}}),
            std::unexpected(json("Failed to download model: Unsupported model: ../../etc/passwd")));
  EXPECT_EQ(h.events().back().name, "model-download-error");
}

TEST_F(Downloads, InterruptedOrStalledRedownloadKeepsTheGoodFile) {
  const fs::path installed = write_model_file(models / "ggml-tiny-q5_1.bin", kQ5Minimum + 7);
  const std::string old_content = read_file(installed);
  engine()->discover_models();
  ASSERT_EQ(status("tiny-q5_1"), ModelStatus::available());

  const FakeHttpServer* self = nullptr;
  FakeHttpServer dropping([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum + 99), 1 << 20, 0ms, 5 << 20); });
  self = &dropping;
  point_hub_at(dropping);
  auto dropped = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().get<std::string>().starts_with("Failed to download model: Failed to read chunk: ")) << dropped.error();
  EXPECT_EQ(read_file(installed), old_content);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());

  const FakeHttpServer* stalled_self = nullptr;
  FakeHttpServer stalling([&](httplib::Server& s) { serve_slowly(s, &stalled_self, model_bytes(kQ5Minimum), 1 << 20, 60s); });
  stalled_self = &stalling;
  point_hub_at(stalling);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  EXPECT_EQ(stalled, std::unexpected(json("Failed to download model: Failed to read chunk: no data received for 5000 ms")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(read_file(installed), old_content);
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::available());
}

TEST_F(Downloads, CancelDuplicateAndScanWhileDownloading) {
  const FakeHttpServer* self = nullptr;
  FakeHttpServer server([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum), 1 << 20, 50ms); });
  self = &server;
  point_hub_at(server);
  engine()->discover_models();

  EXPECT_EQ(h.call("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}), json("cancelled")) << "nothing to cancel";

  auto download = std::async(std::launch::async, [&] { return h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}); });
  ASSERT_TRUE(h.wait_for_event("model-download-progress"));
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return progress_values().back() >= 5; })) << "the download's progress";

  // A scan keeps the running download's progress, whatever its partial file looks like.
  const auto scanned = engine()->discover_models();
  const auto& q5 = *std::find_if(scanned.begin(), scanned.end(), [](const auto& m) { return m.name == "tiny-q5_1"; });
  EXPECT_EQ(q5.status.kind, ModelStatus::Kind::Downloading);
  EXPECT_GE(q5.status.progress, 5);

  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}}),
            std::unexpected(json("Failed to download model: Download already in progress for model: tiny-q5_1")));
  EXPECT_EQ(h.events().back().payload["error"], "Download already in progress for model: tiny-q5_1");
  EXPECT_TRUE(h.call("whisper_delete_corrupted_model", {{"modelName", "tiny-q5_1"}})
                  .error()
                  .get<std::string>()
                  .starts_with("Failed to delete model: Can only delete corrupted or available models. Model 'tiny-q5_1' has status: "
                               "Downloading { progress: "));

  EXPECT_EQ(h.call("whisper_cancel_download", {{"modelName", "tiny-q5_1"}}), json("cancelled"));
  EXPECT_EQ(download.get(), json(nullptr));
  EXPECT_EQ(outcome_events(), (std::vector<std::string>{"model-download-error", "model-download-cancelled"}));
  EXPECT_FALSE(fs::exists(models / "ggml-tiny-q5_1.bin.part"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
}

TEST_F(Downloads, CancelAnswersPendingWhileCleanUpIsHeldUp) {
  const FakeHttpServer* self = nullptr;
  FakeHttpServer server([&](httplib::Server& s) { serve_slowly(s, &self, model_bytes(kQ5Minimum), 1 << 20, 20ms); });
  self = &server;
  engine()->discover_models();

  std::promise<void> reported;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  auto download = std::async(std::launch::async, [&] {
    return engine()->download_model_from_url("tiny-q5_1", server.url(kPath), [&](std::uint8_t percent) {
      if (first && percent > 0) {
        first = false;
        reported.set_value();
        released.wait();  // the download task is busy and cannot clean up
      }
    });
  });
  reported.get_future().wait();
  auto pending = engine()->cancel_download_with_timeout("tiny-q5_1", 100ms);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, whisper_engine::CancelDownloadOutcome::Pending);
  release.set_value();
  auto outcome = download.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled);
  EXPECT_EQ(outcome.error().message, "Download cancelled by user");
  EXPECT_EQ(engine()->cancel_download_with_timeout("tiny-q5_1", 100ms), whisper_engine::CancelDownloadOutcome::Cancelled);
}

TEST_F(Downloads, DeleteOnlyAvailableOrCorruptedModels) {
  write_model_file(models / "ggml-tiny-q5_1.bin", kQ5Minimum);
  write_model_file(models / "ggml-base-q5_1.bin", 3 * 1'048'576);
  engine()->discover_models();

  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "small"}}),
            std::unexpected(json("Failed to delete model: Can only delete corrupted or available models. Model 'small' has status: Missing")));
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "nope"}}),
            std::unexpected(json("Failed to delete model: Model 'nope' not found")));
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "base-q5_1"}}), json("Successfully deleted corrupted model 'base-q5_1'"));
  EXPECT_FALSE(fs::exists(models / "ggml-base-q5_1.bin"));

  fs::remove(models / "ggml-tiny-q5_1.bin");  // gone behind the catalogue's back
  EXPECT_EQ(h.call("whisper_delete_corrupted_model", {{"modelName", "tiny-q5_1"}}), json("Successfully deleted model 'tiny-q5_1'"));
  EXPECT_EQ(status("tiny-q5_1"), ModelStatus::missing());
  EXPECT_EQ(status("base-q5_1"), ModelStatus::missing());
}

TEST_F(Downloads, UnusableHubSettingIsRefused) {
  auto pool = h.app().state().get<app_lib::state::AppState>()->pool();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, "file:///etc"));
  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny"}}),
            std::unexpected(json("Failed to download model: The model hub address setting is not an http or https address")));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubUrlSetting, "http://127.0.0.1:1"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, commands::kModelHubAccountSetting, "../x"));
  EXPECT_EQ(h.call("whisper_download_model", {{"modelName", "tiny"}}),
            std::unexpected(json("Failed to download model: The model hub account setting is not a plain name")));
}

}  // namespace downloads_integration_test
}  // namespace
