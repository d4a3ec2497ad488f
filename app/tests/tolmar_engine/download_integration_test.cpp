// The Danish model download through the command table, against a fake Brisel Cloud on 127.0.0.1:
// the start command's answers and events, the progress and cancel commands around it, the
// progress host, and the tiny model downloaded in two runs and then loaded by the engine holder.
#include "tolmar_engine/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_model_service.h"
#include "support/files.h"
#include "sync/clock.h"
#include "tiny_tolmar.h"
#include "tolmar_engine/engine.h"

namespace {

namespace fs = std::filesystem;
namespace dl = app_lib::tolmar_engine::download;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::eventually;
using brisel_core::test_support::FakeModelService;
using nlohmann::json;

// The order matters: serve_small_files pairs each name with the size at the same index, and the
// tests count on encoder.onnx being fetched before encoder.onnx.data.
const char* const kNames[] = {"encoder.onnx",   "encoder.onnx.data", "decoder.int8.onnx",     "mel_filters.npy",
                              "tokenizer.json", "config.json",       "generation_config.json"};

using brisel_core::test_support::read_file;

// Each test gets its own application and its own service, so faults, events and the download slot
// never carry over from one test to the next.
class TolmarDownloadCommands : public ::testing::Test {
 protected:
  CommandHarness h;
  FakeModelService service;

  // The database is opened first because the pool that stores the service's address is taken from
  // the state afterwards. The token and the address together are what point the download at the
  // fake service.
  void SetUp() override {
    auto manager = h.open_database();
    ASSERT_TRUE(manager);
    auto secrets = h.use_memory_secrets();
    ASSERT_TRUE(secrets->set("app_settings/cloud_session_token", "tok"));
    auto pool = h.app().state().get<app_lib::state::AppState>()->pool();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*pool, "cloud_url", service.base_url()));
  }

  // 1,000 bytes in all, so each ten bytes are a percent.
  void serve_small_files() {
    const std::size_t sizes[] = {400, 300, 100, 50, 50, 50, 50};
    // The fixed seed gives the same bytes on every run.
    std::mt19937 gen(3);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      std::string bytes(sizes[i], '\0');
      for (auto& c : bytes) c = static_cast<char>(gen());
      service.set_file(kNames[i], bytes);
    }
  }

  // An error reply makes value() throw, which fails the test at that point.
  json progress() { return h.call("tolmar_download_progress").value(); }
  static json progress_answer(bool downloading, int percent) { return {{"downloading", downloading}, {"progress", percent}}; }

  // The command answers only when the download has ended, so it runs on a thread of its own while
  // the test holds and releases the service. The future comes from std::async, so its destructor
  // waits for the call even when a failed ASSERT leaves the test early.
  std::future<app_lib::ipc::Reply> start() {
    return std::async(std::launch::async, [this] { return h.call("tolmar_download_start", json::object(), std::chrono::minutes(2)); });
  }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : h.events()) n += e.name == name;
    return n;
  }
};

TEST_F(TolmarDownloadCommands, StartCompletesOnceWhileProgressFollowsIt) {
  serve_small_files();
  EXPECT_EQ(progress(), progress_answer(false, 0));
  // Two stops at known points: before the first byte of the first file, and 20 bytes into the
  // second. At the second stop 400 + 20 of the 1,000 bytes have been sent, which is 42 percent.
  service.fault("encoder.onnx", {.hold_after = 0});
  service.fault("encoder.onnx.data", {.hold_after = 20});
  auto running = start();

  ASSERT_TRUE(service.wait_until_held(1));
  EXPECT_EQ(progress(), progress_answer(true, 0));
  service.release();
  ASSERT_TRUE(service.wait_until_held(2));
  // Polled, because the service may have sent the bytes a moment before the download has counted
  // them. The zero above needs no such wait.
  EXPECT_TRUE(eventually([&] { return progress() == progress_answer(true, 42); })) << progress();
  service.release();

  auto answer = running.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  // Progress goes back to idle and 0 at the end; it does not stay at 100.
  EXPECT_EQ(progress(), progress_answer(false, 0));
  EXPECT_EQ(count("tolmar-model-download-complete"), 1u);
  EXPECT_EQ(count("tolmar-model-download-error"), 0u);
  EXPECT_EQ(h.wait_for_event("tolmar-model-download-complete")->payload, json({{"modelName", "tolmar-v5-tiny"}}));
}

TEST_F(TolmarDownloadCommands, AFailureIsAnsweredAndSentOnce) {
  serve_small_files();
  // A 404 for the manifest means that the service has no such model, which gets the code
  // not_offered instead of the general failed.
  service.script_manifest(std::pair{404, std::string()});
  auto answer = h.call("tolmar_download_start");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), R"({"code":"not_offered","message":"The Danish model is not offered by this service."})");
  EXPECT_EQ(count("tolmar-model-download-error"), 1u);
  // The event carries the same text as the answer, but under "error" instead of "message", and
  // adds the model's name. Comparing dumps is stable because nlohmann::json keeps its keys sorted.
  EXPECT_EQ(h.wait_for_event("tolmar-model-download-error")->payload.dump(),
            R"({"code":"not_offered","error":"The Danish model is not offered by this service.","modelName":"tolmar-v5-tiny"})");
  EXPECT_EQ(count("tolmar-model-download-complete"), 0u);
  EXPECT_EQ(progress(), progress_answer(false, 0));
}

TEST_F(TolmarDownloadCommands, ASecondStartIsRefusedAndCancelEndsTheFirstQuietly) {
  serve_small_files();
  auto cancelled = h.call("tolmar_download_cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, json(nullptr)) << "nothing runs: nothing to cancel";

  // Stopped after 100 bytes, the first download is certain to be still running when the second
  // start and the cancel arrive.
  service.fault("encoder.onnx", {.hold_after = 100});
  auto first = start();
  ASSERT_TRUE(service.wait_until_held());
  auto second = h.call("tolmar_download_start");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), R"({"code":"failed","message":"The Danish model is already downloading."})");

  cancelled = h.call("tolmar_download_cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, json(nullptr));
  // The answer is awaited before the service is released, so the cancel has to end a transfer that
  // receives nothing more. Waiting for the next bytes to notice it would hang here. A cancelled
  // start answers null like a finished one; only the missing complete event tells them apart.
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  service.release();
  EXPECT_EQ(count("tolmar-model-download-error"), 0u);
  EXPECT_EQ(count("tolmar-model-download-complete"), 0u);
  EXPECT_EQ(progress(), progress_answer(false, 0));

  // The slot is free again.
  service.clear_faults();
  // The hold had to be cleared first, or this call would stop at 100 bytes with nobody to release
  // it. The count of one complete event is this run's alone.
  answer = h.call("tolmar_download_start");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(count("tolmar-model-download-complete"), 1u);
}

// The rows run in order against one application, so each expected value also depends on the rows
// before it. The text "43", a payload without progress and an event of another name carrying 50
// all leave the 42 in place, and a later 100 replaces it.
TEST_F(TolmarDownloadCommands, TheProgressHostKeepsWholeValuesAndForwardsEverything) {
  dl::ProgressHost host(h.app());
  const struct {
    std::string name;
    json payload;
    std::int64_t kept;
  } cases[] = {
      {"model-download-progress", {{"progress", 42}}, 42},
      {"model-download-progress", {{"progress", 42.5}}, 42},
      {"model-download-progress", {{"progress", "43"}}, 42},
      {"model-download-progress", {{"modelName", "x"}}, 42},
      {"tolmar-model-download-complete", {{"progress", 50}}, 42},
      {"model-download-progress", {{"progress", 100}}, 100},
  };
  for (const auto& c : cases) {
    host.emit(c.name, c.payload);
    EXPECT_EQ(dl::progress(h.app()), c.kept) << c.name << " " << c.payload;
  }
  // Each event must arrive unchanged and in order, including those whose progress was not kept.
  const auto events = h.events();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, cases[i].name);
    EXPECT_EQ(events[i].payload, cases[i].payload);
  }
  EXPECT_EQ(host.app_data_dir(), h.data_dir());
}

// The tiny model's real files, the first run cut off inside the encoder's data: the second run
// continues it, and the holder loads what arrived.
TEST_F(TolmarDownloadCommands, TheTinyModelCutMidFileEndsInstalledAndLoads) {
  const fs::path source = h.root() / "source" / "tolmar-v5-tiny";
  auto written = brisel_core::test_support::write_tolmar_models({app_lib::test_support::tiny_tolmar(source)});
  ASSERT_TRUE(written) << written.error();
  for (const char* name : kNames) service.set_file(name, read_file(source / name));
  const std::size_t cut = service.file("encoder.onnx.data").size() / 2;
  // A cut at zero would leave no partial file, and the second run would have nothing to continue.
  ASSERT_GT(cut, 0u);
  service.fault("encoder.onnx.data", {.end_after = cut});

  auto answer = h.call("tolmar_download_start");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            R"({"code":"failed","message":"The connection closed before the whole file arrived. Try again; it continues where it stopped."})");
  // The first run leaves encoder.onnx whole, yet the model must not count as installed while other
  // files are absent.
  EXPECT_EQ((*h.call("tolmar_status"))["installed"], false);

  service.clear_faults();
  answer = h.call("tolmar_download_start");
  ASSERT_TRUE(answer) << answer.error();
  // The first run asked for encoder.onnx and encoder.onnx.data, so index 2 is the first request of
  // the second run. It skips the finished file and asks for the second from the cut to its end; a
  // restart from the beginning would carry another range.
  EXPECT_EQ(service.file_requests().at(2).range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(*h.call("tolmar_status"), json({{"installed", true}, {"missing", json::array()}}));

  // An engine of the test's own, on a clock that stands still, so no idle unload can come between
  // loading and transcribing.
  app_lib::tolmar_engine::EngineSeams seams;
  seams.clock = std::make_shared<brisel_core::sync::ManualClock>();
  seams.is_recording = [] { return false; };
  seams.trace = [](const std::string&) {};
  auto engine = std::make_shared<app_lib::tolmar_engine::TolmarEngine>(std::move(seams));
  auto loaded = engine->ensure_loaded(h.data_dir() / "models", "tolmar-v5-tiny");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  auto text = engine->transcribe(app_lib::test_support::tiny_tolmar_audio(16000), "da");
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "hej");
}

}  // namespace
