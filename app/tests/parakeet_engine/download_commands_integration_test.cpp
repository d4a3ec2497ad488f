// The Parakeet download, retry, cancel and delete commands through the dispatcher, as the pages
// call them, with the events they emit (payloads compared as the pages receive them), the tray
// refresh after a success, and a host on 127.0.0.1 named by the model's source setting.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "database/manager.h"
#include "parakeet_engine/commands.h"
#include "settings/kv.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/model_files.h"
#include "sync/clock.h"

namespace {
namespace download_commands_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::parakeet_engine;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::eventually;
using app_lib::test_support::LogCapture;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using parakeet_engine::ModelStatus;

// The catalogue row, the model folder and the command arguments all share this name; the expected
// payloads below spell it out as text.
constexpr auto kModel = "parakeet-tdt-0.6b-v3-int8";
constexpr auto kTrayRefresh = "Tray: update_tray_menu_async called";

// The files served here are not graphs: these tests are about the commands and their events, so
// the open after a download is taken as passed (the downloads test opens real graphs).
std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> files_only(const fs::path&, bool) { return {}; }
std::expected<void, std::string> any_graphs(const fs::path&, bool) { return {}; }

// Members are destroyed in reverse order, so the engine goes first, then the host, and only then
// the files and atomics its handler reads through `this`. A new member used by the handler belongs
// above `host`.
class ParakeetDownloadCommands : public testing::Test {
 protected:
  CommandHarness h;
  LogCapture logs{"info"};
  fs::path models = h.data_dir() / "models";
  fs::path folder = models / "parakeet" / kModel;
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  // The sizes add up to 3000 + 200 + 40 + 7 = 3247 bytes, the total the progress payloads are
  // checked against.
  std::map<std::string, std::string> files = {{"encoder-model.int8.onnx", std::string(3000, 'e')},
                                              {"decoder_joint-model.int8.onnx", std::string(200, 'd')},
                                              {"nemo128.onnx", std::string(40, 'n')},
                                              {"vocab.txt", std::string(7, 'v')}};
  // Holds a request for the encoder until `release` (or the server's end).
  std::atomic<bool> hold{false};
  // Set only in TearDown. Clearing `hold` does not free a request that is already waiting.
  std::atomic<bool> release{false};
  // Counts the encoder requests that reached the hold, so a test can wait until a download is
  // really in flight.
  std::atomic<int> held{0};
  // Any value but 0 is answered to each request as its status, with no body, before the hold or
  // the files are looked at.
  std::atomic<int> fail_status{0};
  FakeHttpServer host{[this](httplib::Server& s) {
    s.Get(R"(/m/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // cpp-httplib would cut the answer to the requested range itself; the handler does.
      const_cast<httplib::Request&>(req).ranges.clear();
      const std::string name = req.matches[1];
      if (fail_status.load()) {
        res.status = fail_status.load();
        return;
      }
      // `hold` is read once, on entry: clearing it lets later requests through, while one inside
      // the loop still waits for `release` or the server's end.
      if (hold.load() && name == "encoder-model.int8.onnx") {
        ++held;
        while (!release.load() && !host.stopping()) host.pause(std::chrono::milliseconds(5));
      }
      // `at` throws on an unknown name, where `[]` would add an empty file and serve it.
      const std::string& body = files.at(name);
      const std::string range = req.get_header_value("Range");
      if (range.starts_with("bytes=")) {
        // For "bytes=1000-" the number stops at the dash, giving 1000; the encoder is then
        // answered as "bytes 1000-2999/3000" with its last 2000 bytes. An end given in the range
        // is ignored.
        const std::size_t start = std::stoull(range.substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        res.set_content(body.substr(start), "application/octet-stream");
      } else {
        res.set_content(body, "application/octet-stream");
      }
    });
  }};
  std::shared_ptr<parakeet_engine::ParakeetEngine> engine;

  void SetUp() override {
    parakeet_engine::engine_slot(h.app()).set(nullptr);
    auto db = h.open_database();
    ASSERT_TRUE(db);
    // The catalogue row names a host that does not answer: only the setting leads to the files.
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), commands::kV3BaseUrlSetting, host.url("/m/")));
    parakeet_engine::ModelSpec spec{.name = kModel, .speed = "Test", .description = "Small files", .artifacts = {},
                                    .base_url = "http://127.0.0.1:9/none", .size_mb = 1};
    // The order here matters: the encoder comes first, and the 503, the held request and the
    // resumed bytes are all expected on it. The map itself would list the decoder first.
    for (const auto& name : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      spec.artifacts.push_back({name, files[name].size()});
    }
    // The engine gets the manual clock, so a wait on it ends only when a test advances the time.
    engine = parakeet_engine::ParakeetEngine::new_with_models_dir(models, parakeet_engine::EngineOptions{.catalogue = {spec}, .open_model = files_only, .check_graphs = any_graphs, .clock = clock}).value();
    parakeet_engine::engine_slot(h.app()).set(engine);
  }
  void TearDown() override {
    // Frees a handler the cancel test may have left waiting.
    release = true;
    parakeet_engine::engine_slot(h.app()).set(nullptr);
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }
  // A file that is not there reads as an empty string, which equals none of the served bodies.
  std::string read(const std::string& name) const {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The table's status without a scan, from the delete command's refusal.
  std::string table_status() {
    // This is a real delete: a model the table has as Available or Corrupted would be removed and
    // "deleted!" returned. Use it only where another status is expected.
    auto refused = h.call("parakeet_delete_corrupted_model", {{"modelName", kModel}});
    if (refused) return "deleted!";
    const std::string text = refused.error().get<std::string>();
    // The status is whatever follows the marker, so "... has status: Missing" gives "Missing". An
    // error without the marker is returned whole, to show up in the failed comparison.
    const std::string marker = "has status: ";
    const auto at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at + marker.size());
  }
  json listed_status() {
    auto listed = h.call("parakeet_get_available_models");
    EXPECT_TRUE(listed) << listed.error();
    return (*listed)[0]["status"];
  }
};

TEST_F(ParakeetDownloadCommands, ADownloadReportsItsProgressThenCompletesAndRefreshesTheTray) {
  // A download that succeeds answers null, and only once it has ended, so files and events can be
  // read straight away.
  ASSERT_EQ(h.call("parakeet_download_model", {{"modelName", kModel}}), json(nullptr));
  for (const auto& [name, body] : files) EXPECT_EQ(read(name), body) << name;
  const auto events = h.events();
  // At least one "downloading" report, the "completed" one and the closing event; the indexing
  // from the end below relies on it.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().name, "parakeet-model-download-complete");
  EXPECT_EQ(events.back().payload.dump(), R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})");
  const auto& last = events[events.size() - 2];
  EXPECT_EQ(last.name, "parakeet-model-download-progress");
  // The JSON object keeps its keys sorted, so the text is stable. The megabytes are 3247 /
  // 1048576.
  EXPECT_EQ(last.payload.dump(),
            R"({"downloaded_bytes":3247,"downloaded_mb":0.0030965805053710938,"modelName":"parakeet-tdt-0.6b-v3-int8","progress":100,)"
            R"("speed_mbps":0.0,"status":"completed","total_bytes":3247,"total_mb":0.0030965805053710938})");
  // Leaves out the last two events, checked above. Until the download is complete the progress
  // stays at 99 or less.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "parakeet-model-download-progress");
    EXPECT_EQ(events[i].payload["status"], "downloading");
    EXPECT_LE(events[i].payload["progress"].get<int>(), 99);
  }
  EXPECT_EQ(listed_status(), "Available");
  EXPECT_EQ(logs.count("Parakeet model download complete - updating tray menu"), 1u);
  // The refresh is asynchronous and may log after the command has answered, hence the wait.
  EXPECT_TRUE(eventually([&] { return logs.count(kTrayRefresh) == 1; }));
}

TEST_F(ParakeetDownloadCommands, FailuresAndCancelsEmitTheirOneEventAndNeverRefreshTheTray) {
  // A name the table does not hold.
  EXPECT_EQ(h.call("parakeet_download_model", {{"modelName", "nope"}}),
            std::unexpected(json("Failed to download Parakeet model: Model nope not found")));
  // One event in all: an unknown name is refused before any progress is reported.
  ASSERT_EQ(event_names(), std::vector<std::string>{"parakeet-model-download-error"});
  EXPECT_EQ(h.events()[0].payload.dump(), R"({"error":"Model nope not found","modelName":"nope"})");

  // A host that fails.
  fail_status = 503;
  EXPECT_EQ(h.call("parakeet_retry_download", {{"modelName", kModel}}),
            std::unexpected(json("Failed to download Parakeet model: Download failed for encoder-model.int8.onnx with status 503 Service Unavailable")));
  EXPECT_EQ(h.events().back().name, "parakeet-model-download-error");
  EXPECT_EQ(logs.count("Retrying download for: parakeet-tdt-0.6b-v3-int8"), 1u);
  EXPECT_EQ(table_status(), "Missing");
  fail_status = 0;

  // A cancel while the first request is held; the listing meanwhile reads Downloading 0.
  hold = true;
  // The command blocks until the download ends, so it needs its own thread while this one lists
  // and cancels.
  auto running = std::async(std::launch::async, [&] { return h.call("parakeet_download_model", {{"modelName", kModel}}); });
  // Once the request is held the download is under way with no byte received, which makes the
  // progress of 0 below certain.
  ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
  EXPECT_EQ(listed_status(), json({{"Downloading", {{"progress", 0}}}}));
  const std::size_t before = h.events().size();
  EXPECT_EQ(h.call("parakeet_cancel_download", {{"modelName", kModel}}), json("cancelled"));
  // To its caller a cancelled download is no failure: it answers null, and the single new event is
  // progress with status "cancelled".
  EXPECT_EQ(running.get(), json(nullptr));
  auto events = h.events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().name, "parakeet-model-download-progress");
  EXPECT_EQ(events.back().payload.dump(), R"({"modelName":"parakeet-tdt-0.6b-v3-int8","progress":0,"status":"cancelled"})");
  EXPECT_EQ(table_status(), "Missing");

  // A success afterwards refreshes the tray once; the refreshes run in order, so none came before.
  hold = false;
  // The earlier request is still held by the host here, as `release` is not set; the retry must
  // get through beside it.
  ASSERT_EQ(h.call("parakeet_retry_download", {{"modelName", kModel}}), json(nullptr));
  ASSERT_TRUE(eventually([&] { return logs.count(kTrayRefresh) >= 1; }));
  EXPECT_EQ(logs.count(kTrayRefresh), 1u);
}

TEST_F(ParakeetDownloadCommands, ARetryResumesTheFileLeftBehind) {
  fs::create_directories(folder);
  // The temporary stream is closed at the end of this statement, so the 1000 bytes are on disk
  // before the retry looks.
  std::ofstream(folder / "encoder-model.int8.onnx", std::ios::binary) << files["encoder-model.int8.onnx"].substr(0, 1000);
  auto retried = h.call("parakeet_retry_download", {{"modelName", kModel}});
  ASSERT_EQ(retried, json(nullptr)) << (retried ? retried->dump() : retried.error().dump());
  for (const auto& [name, body] : files) EXPECT_EQ(read(name), body) << name;
  const auto first = h.events().front();
  EXPECT_EQ(first.payload["downloaded_bytes"], 1000) << "the kept bytes are reported first";
  // Progress counts over all four files: 1000 of 3247 is 30.8 percent, cut to 30. Over the encoder
  // alone it would be 33.
  EXPECT_EQ(first.payload["progress"], 30);
}

TEST_F(ParakeetDownloadCommands, ACancelAnswersPendingWhenTheCleanUpDoesNotEndInTime) {
  EXPECT_EQ(h.call("parakeet_cancel_download", {{"modelName", kModel}}), json("cancelled")) << "nothing to cancel";
  EXPECT_TRUE(h.events().empty());

  // A download whose clean-up never comes: the wait runs out on the clock.
  auto stuck = engine->reserve_active_download(kModel).value();
  auto cancel = std::async(std::launch::async, [&] { return h.call("parakeet_cancel_download", {{"modelName", kModel}}); });
  // The cancel must be waiting before the clock moves; time advanced earlier would not count
  // towards its wait.
  ASSERT_TRUE(clock->await_waiters(1));
  EXPECT_TRUE(stuck->cancel_token.is_cancelled());
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(cancel.get(), json("pending"));

  // The worker ending without its clean-up.
  auto closing = std::async(std::launch::async, [&] { return h.call("parakeet_cancel_download", {{"modelName", kModel}}); });
  ASSERT_TRUE(clock->await_waiters(1));
  // Closing wakes the waiting cancel with an error, without the clock moving.
  stuck->completion.close();
  EXPECT_EQ(closing.get(),
            std::unexpected(json("Failed to cancel Parakeet download: Download worker ended before completing cancellation cleanup")));
  engine->release_active_download(kModel, stuck);
}

TEST_F(ParakeetDownloadCommands, DeletingTakesOnlyAvailableOrCorruptedModels) {
  const auto refused = [](const std::string& status) {
    return std::unexpected(json("Failed to delete Parakeet model: Can only delete corrupted or available Parakeet models. Model '" +
                                std::string(kModel) + "' has status: " + status));
  };
  ASSERT_TRUE(h.call("parakeet_get_available_models"));
  EXPECT_EQ(h.call("parakeet_delete_corrupted_model", {{"modelName", kModel}}), refused("Missing"));
  EXPECT_EQ(h.call("parakeet_delete_corrupted_model", {{"modelName", "nope"}}),
            std::unexpected(json("Failed to delete Parakeet model: Parakeet model 'nope' not found")));

  auto entry = engine->reserve_active_download(kModel).value();
  ASSERT_TRUE(h.call("parakeet_get_available_models"));
  // The refusal spells the status as text, unlike the JSON object the listing gives.
  EXPECT_EQ(h.call("parakeet_delete_corrupted_model", {{"modelName", kModel}}), refused("Downloading { progress: 0 }"));
  engine->release_active_download(kModel, entry);

  ASSERT_EQ(h.call("parakeet_download_model", {{"modelName", kModel}}), json(nullptr));
  fs::remove_all(folder);  // by hand, behind the engine's back
  // The delete goes by the table, which still has the model as Available, so a folder already gone
  // counts as deleted.
  EXPECT_EQ(h.call("parakeet_delete_corrupted_model", {{"modelName", kModel}}),
            json("Successfully deleted Parakeet model 'parakeet-tdt-0.6b-v3-int8'"));
  EXPECT_EQ(logs.count_starting("Directory '"), 1u);
  EXPECT_EQ(h.call("parakeet_delete_corrupted_model", {{"modelName", kModel}}), refused("Missing")) << "the table reads Missing";
}

TEST_F(ParakeetDownloadCommands, WithoutAnEngineEveryDownloadCommandRefuses) {
  parakeet_engine::engine_slot(h.app()).set(nullptr);
  for (const char* name : {"parakeet_download_model", "parakeet_retry_download", "parakeet_cancel_download", "parakeet_delete_corrupted_model"}) {
    // The refusal is the same for all four commands and carries no "Failed to ..." prefix.
    EXPECT_EQ(h.call(name, {{"modelName", kModel}}), std::unexpected(json("Parakeet engine not initialized"))) << name;
  }
  EXPECT_TRUE(h.events().empty());
}

}  // namespace download_commands_integration_test
}  // namespace
