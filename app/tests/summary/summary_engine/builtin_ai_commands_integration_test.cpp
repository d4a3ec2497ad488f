// The eight on-device model commands through the command harness: the slot's first-use
// initialisation, the choice among downloaded models, readiness, and the download's events in
// order against a fake model hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "database/manager.h"
#include "onboarding/builtin_ai/manager.h"
#include "settings/kv.h"
#include "summary/summary_engine/commands.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"

namespace {
namespace builtin_ai_commands_integration_test {

using namespace app_lib;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using std::chrono::milliseconds;
using summary::summary_engine::commands::ModelManagerState;
namespace manager = brisel_core::onboarding::builtin_ai::manager;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1'048'576;

// A model hub serving a 10 MiB GGUF file; while `hold` is set it waits after its first piece.
class FakeHub {
 public:
  FakeHub()
      : server_([this](httplib::Server& s) {
          // The pattern matches every path, so a request for a wrong address is still answered and
          // shows up in paths() for the test to compare.
          s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            {
              // The handler runs on a server thread while the test reads the paths, so both sides
              // take the mutex. The inner block releases it before the reply is prepared.
              std::lock_guard lock(mutex_);
              paths_.push_back(req.path);
            }
            res.status = status;
            if (status != 200) return;
            // The library calls this provider again with a growing offset until the full length is
            // sent: 10 MiB in pieces of 512 KiB makes 20 calls.
            res.set_content_provider(content_.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       const std::size_t piece = std::min<std::size_t>(512 * 1024, content_.size() - offset);
                                       // The piece is written before the wait, so a held download
                                       // has already received data and can report progress. The
                                       // wait also ends when the server is stopping, otherwise a
                                       // test that leaves hold set would hang in the hub's
                                       // destructor.
                                       sink.write(content_.data() + offset, piece);
                                       while (hold && !server_.stopping()) server_.pause(milliseconds(2));
                                       return true;
                                     });
          });
        }) {
    // The first four bytes are overwritten in place, so the body keeps its length of exactly 10
    // MiB.
    content_.replace(0, 4, "GGUF");
  }
  std::string base_url() const { return server_.base_url(); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Both switches are atomic because the test thread changes them while server threads read them.
  std::atomic<bool> hold{false};
  std::atomic<int> status{200};

 private:
  std::string content_ = std::string(10 * kMiB, 'm');
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  // The server is declared last so that it is built after the members its handlers use and
  // destroyed before them.
  FakeHttpServer server_;
};

class BuiltinAiCommands : public ::testing::Test {
 protected:
  // The application and the fixture share this slot, so a manager that install_manager puts in is
  // the one the commands find. It starts out empty.
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(slot)); }

  // A manager over the data folder that downloads from `hub`, with "gemma3:1b" shrunk to 10 MiB.
  void install_manager(const FakeHub& hub, std::shared_ptr<brisel_core::sync::Clock> clock = brisel_core::sync::system_clock()) {
    manager::ManagerOptions options;
    // The address is copied into the callback, which therefore does not refer back to the hub
    // object.
    options.hub_base_url = [url = hub.base_url()] { return url; };
    options.settle_pause = milliseconds(0);
    options.clock = std::move(clock);
    // The 10 must match the size of the body FakeHub serves. Returning nullopt leaves the other
    // models at their usual size.
    options.size_mb_override = [](std::string_view name) -> std::optional<std::uint64_t> {
      if (name == "gemma3:1b") return 10;
      return std::nullopt;
    };
    auto made = manager::ModelManager::new_with_models_dir(models_dir(), options);
    // The manager is initialised before it goes into the slot, so no command can meet a half-ready
    // one. The slot's lock is then held for the assignment.
    ASSERT_TRUE(made->init());
    std::lock_guard lock(slot->lock);
    slot->manager = made;
  }
  fs::path models_dir() const { return h.data_dir() / "models" / "summary"; }
  // Growing an empty file with resize_file writes no data, so models of a gigabyte or more take
  // almost no space where the file system supports sparse files. The content reads as zeros.
  void sparse_model(const char* file, std::uint64_t bytes) {
    fs::create_directories(models_dir());
    // The temporary stream creates the file and closes it at the end of the statement; resize_file
    // needs a file that already exists.
    std::ofstream(models_dir() / file, std::ios::binary);
    fs::resize_file(models_dir() / file, bytes);
  }
  std::vector<json> progress_events() {
    std::vector<json> out;
    for (const auto& e : h.events()) {
      if (e.name == "builtin-ai-download-progress") out.push_back(e.payload);
    }
    return out;
  }

  test_support::CommandHarness h;
  std::shared_ptr<ModelManagerState> slot = std::make_shared<ModelManagerState>();
};

TEST_F(BuiltinAiCommands, AnEmptySlotIsFilledOnlyByTheCommandsThatMayCreateIt) {
  // These two calls must come first: the list command below fills the slot, and after that this
  // error can no longer appear.
  EXPECT_EQ(h.call("builtin_ai_cancel_download", {{"modelName", "gemma3:1b"}}).error(), json("Model manager not initialized"));
  EXPECT_EQ(h.call("builtin_ai_delete_model", {{"modelName", "gemma3:1b"}}).error(), json("Model manager not initialized"));
  auto listed = h.call("builtin_ai_list_models");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry["status"], json::parse(R"({"type":"not_downloaded"})"));
    // A model that is not downloaded still reports a path, inside the models folder.
    EXPECT_EQ(fs::path(entry["path"].get<std::string>()).parent_path(), models_dir());
  }
  EXPECT_TRUE(fs::is_directory(models_dir()));
  // Asking about an unknown model gives null or false, while deleting one, further down, is an
  // error.
  EXPECT_EQ(*h.call("builtin_ai_get_model_info", {{"modelName", "llama3"}}), json(nullptr));
  EXPECT_EQ(*h.call("builtin_ai_is_model_ready", {{"modelName", "llama3"}}), json(false));
  EXPECT_EQ((*h.call("builtin_ai_get_model_info", {{"modelName", "qwen3.5:4b"}}))["gguf_file"], "Qwen3.5-4B-Q4_K_M.gguf");
  // The same call failed above on the empty slot. Now it succeeds although the file was never
  // there, so deleting an absent model is not an error.
  EXPECT_TRUE(h.call("builtin_ai_delete_model", {{"modelName", "gemma3:1b"}}));
  // A name without its tag does not match "gemma3:1b"; model names are compared whole.
  EXPECT_EQ(h.call("builtin_ai_delete_model", {{"modelName", "gemma3"}}).error(), json("Unknown model: gemma3"));
  auto recommended = h.call("builtin_ai_get_recommended_model");
  ASSERT_TRUE(recommended) << recommended.error();
  // Either name passes, so the test does not depend on which one is picked where it runs.
  EXPECT_TRUE(*recommended == json("qwen3.5:4b") || *recommended == json("qwen3.5:2b"));
}

TEST_F(BuiltinAiCommands, TheAvailableModelFollowsThePreferenceAndReadinessRescansOnlyWhenAsked) {
  EXPECT_EQ(*h.call("builtin_ai_get_available_summary_model"), json(nullptr));
  sparse_model("gemma-3-1b-it-Q8_0.gguf", 1019 * kMiB);
  // The call before this one answered null with the manager already in place, so this command has
  // to notice files added since then.
  EXPECT_EQ(*h.call("builtin_ai_get_available_summary_model"), json("gemma3:1b"));
  sparse_model("Qwen3.5-2B-Q4_K_M.gguf", 1221 * kMiB);
  sparse_model("gemma-3-4b-it-Q4_K_M.gguf", 2374 * kMiB);
  // The choice follows an order of preference, not size: with files of 1019, 1221 and 2374 MiB
  // present, the middle one wins.
  EXPECT_EQ(*h.call("builtin_ai_get_available_summary_model"), json("qwen3.5:2b"));

  EXPECT_EQ(*h.call("builtin_ai_is_model_ready", {{"modelName", "gemma3:4b"}}), json(true));
  fs::remove(models_dir() / "gemma-3-4b-it-Q4_K_M.gguf");
  // The file is gone, yet the answer stays true because a null refresh counts as not asked and the
  // remembered state is used. Only the explicit true on the next call looks at the disk again.
  EXPECT_EQ(*h.call("builtin_ai_is_model_ready", {{"modelName", "gemma3:4b"}, {"refresh", nullptr}}), json(true));
  EXPECT_EQ(*h.call("builtin_ai_is_model_ready", {{"modelName", "gemma3:4b"}, {"refresh", true}}), json(false));
}

TEST_F(BuiltinAiCommands, ADownloadSendsItsReportsThenCompleted) {
  FakeHub hub;
  install_manager(hub);
  // The call returns only when the download has ended, so the events read afterwards are the full
  // sequence.
  auto reply = h.call("builtin_ai_download_model", {{"modelName", "gemma3:1b"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json(nullptr));
  const auto events = progress_events();
  // At least three are needed for a first report, a last report and the completed event; the index
  // size() - 2 below relies on it.
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["status"], "downloading") << i;
    EXPECT_EQ(events[i]["model"], "gemma3:1b");
    EXPECT_TRUE(events[i].contains("downloaded_mb") && events[i].contains("total_mb") && events[i].contains("speed_mbps"));
  }
  EXPECT_EQ(events.front()["progress"], 0);
  // The last report before the end must already show 100.
  EXPECT_EQ(events[events.size() - 2]["progress"], 100);
  // The closing event carries zeros for the amounts and the speed, so a page must not take the
  // final size from it.
  EXPECT_EQ(events.back(), json::parse(R"({"model":"gemma3:1b","progress":100,"downloaded_mb":0,"total_mb":0,"speed_mbps":0,"status":"completed"})"));
  EXPECT_EQ((*h.call("builtin_ai_get_model_info", {{"modelName", "gemma3:1b"}}))["status"], json::parse(R"({"type":"available"})"));
}

TEST_F(BuiltinAiCommands, AFailedDownloadSendsOneErrorWithTheCommandsText) {
  FakeHub hub;
  hub.status = 404;
  install_manager(hub);
  auto reply = h.call("builtin_ai_download_model", {{"modelName", "gemma3:1b"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), json("Download failed with status: 404 Not Found"));
  const auto events = progress_events();
  // No downloading report may go out when the hub refuses, so the error event stands alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"model", "gemma3:1b"}, {"progress", 0}, {"downloaded_mb", 0}, {"total_mb", 0}, {"speed_mbps", 0},
                             {"status", "error"}, {"error", "Download failed with status: 404 Not Found"}}));
}

// The start-up makes the manager before the database opens: the hub's address stored in the
// settings is still the one a later download goes to.
TEST_F(BuiltinAiCommands, TheHubSettingStoredAfterTheManagerWasMadeIsWhereADownloadGoes) {
  FakeHub hub;
  hub.status = 404;
  // This manager is made by the application's own start-up function because install_manager would
  // fix the address in advance.
  ASSERT_TRUE(summary::summary_engine::commands::init_model_manager(h.app()));
  auto db = h.open_database();
  ASSERT_TRUE(db);
  // The address is stored with a trailing slash, and the path expected below still starts with a
  // single one, so the slash has to be dropped when the two are joined.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), summary::summary_engine::commands::kModelHubUrlSetting, hub.base_url() + "/"));
  // The 404 ends the download as soon as the request has been recorded, so no model data is sent.
  auto reply = h.call("builtin_ai_download_model", {{"modelName", "gemma3:1b"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), json("Download failed with status: 404 Not Found"));
  // Exactly one path also means that a 404 is not retried. The file name on the hub begins with
  // google_, unlike the local name used in the tests above.
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf"});
}

TEST_F(BuiltinAiCommands, CancellingSendsCancelledAndTheDownloadEndsWithoutAnErrorEvent) {
  FakeHub hub;
  hub.hold = true;
  // Time on this clock moves only through advance(), so the cancel command's wait can be observed
  // and then ended without sleeping.
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  install_manager(hub, clock);
  std::optional<ipc::Reply> download;
  // The download command blocks until it ends, so it runs on its own thread. Its reply may be read
  // only after the join.
  std::thread running([&] { download = h.call("builtin_ai_download_model", {{"modelName", "gemma3:1b"}}); });
  // The first event proves that the download is under way before the cancel is sent.
  ASSERT_TRUE(h.wait_for_event("builtin-ai-download-progress"));
  std::optional<ipc::Reply> cancel;
  std::thread cancelling([&] { cancel = h.call("builtin_ai_cancel_download", {{"modelName", "gemma3:1b"}}); });
  ASSERT_TRUE(clock->await_waiters(1)) << "the cancel command waits 100 ms on the manager's clock";
  EXPECT_EQ(*clock->next_deadline() - clock->now(), milliseconds(100));
  clock->advance(milliseconds(100));
  // The cancel command must finish while the hub is still holding the transfer; only then is the
  // hub released so that the download thread can end.
  cancelling.join();
  hub.hold = false;
  running.join();
  // The first test asks whether an answer arrived, the second whether it was a success.
  ASSERT_TRUE(cancel && *cancel) << (cancel ? cancel->error().dump() : "no answer");
  ASSERT_TRUE(download);
  // The download's own reply is an error even though no error event is sent, so a caller has to
  // recognise the CANCELLED prefix.
  EXPECT_EQ(download->error(), json("CANCELLED: Download cancelled by user"));
  const auto events = progress_events();
  ASSERT_FALSE(events.empty());
  // Reports queued before the request may still go out after it; the cancel event goes out once.
  EXPECT_EQ(std::count(events.begin(), events.end(), json::parse(R"({"model":"gemma3:1b","progress":0,"status":"cancelled"})")), 1);
  // Neither an error nor a completed event may appear among the reports.
  for (const auto& e : events) EXPECT_TRUE(e["status"] == "downloading" || e["status"] == "cancelled") << e.dump();
  // The model returns to its state from before the download, so it can be requested again.
  EXPECT_EQ((*h.call("builtin_ai_get_model_info", {{"modelName", "gemma3:1b"}}))["status"], json::parse(R"({"type":"not_downloaded"})"));
}

}  // namespace builtin_ai_commands_integration_test
}  // namespace
