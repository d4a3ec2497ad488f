// The batch commands through the dispatcher, on injected figures and scripted engines.

#include "whisper_engine/parallel_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_fakes.h"
#include "support/command_harness.h"

namespace {
namespace parallel_commands_test {

using namespace app_lib::whisper_engine;
using app_lib::test_support::CommandHarness;
using batch_test::eventually;
using batch_test::FakeSnapshot;
using batch_test::kGiB;
using batch_test::kMiB;
using nlohmann::json;

// Drives the batch commands by name through the dispatcher, JSON in and JSON out, so argument
// reading and error texts are tested along with the processor. SetUp registers one
// ParallelProcessorState for each test, and a processor exists only after
// initialize_parallel_processor. The snapshot and the script stay shared with that state, which
// lets a test change the machine's figures or the engine's behaviour between two commands.
struct BatchCommands : testing::Test {
  CommandHarness h;
  std::shared_ptr<FakeSnapshot> snapshot = std::make_shared<FakeSnapshot>();
  std::shared_ptr<batch_test::Script> script = std::make_shared<batch_test::Script>();
  batch_test::ModelsFolder models;

  void SetUp() override {
    parallel_processor::Environment env;
    env.make_engine = batch_test::scripted_factory(script);
    env.models_dir = models.seam();
    auto state = std::make_shared<parallel_commands::ParallelProcessorState>(std::make_shared<system_monitor::SystemMonitor>(snapshot), env);
    ASSERT_TRUE(h.app().state().manage(state));
  }

  // A failed call is recorded and answered with a null json, so the test runs on; an ASSERT cannot
  // be used in a helper that returns a value. The streamed text is evaluated only when the check
  // fails, so reply.error() is not read on a success.
  json ok(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error().dump();
    return reply ? *reply : json();
  }
  // get<std::string>() throws on any other JSON type, so each use also checks that the command's
  // error is a bare string and not an object.
  std::string error(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    EXPECT_FALSE(reply) << name;
    return reply ? std::string() : reply.error().get<std::string>();
  }
  // Keeps the order and any repeated id as given; the repeated-id case below depends on that.
  json chunks(std::initializer_list<std::uint32_t> ids) {
    json list = json::array();
    for (auto id : ids) list.push_back(batch_test::chunk(id));
    return list;
  }
  // Usable only once a processor is initialized: before that the command answers an error and ok()
  // records a failure.
  json status() { return ok("get_parallel_processing_status"); }
};

TEST_F(BatchCommands, EveryProcessorCommandNeedsAProcessor) {
  for (const char* name : {"pause_parallel_processing", "resume_parallel_processing", "stop_parallel_processing", "get_parallel_processing_status"}) {
    EXPECT_EQ(error(name), "Parallel processor not initialized") << name;
  }
  // The chunk and the model name are valid, so the missing processor is the one reason left for
  // the refusal.
  EXPECT_EQ(error("start_parallel_processing", {{"audioChunks", chunks({1})}, {"modelName", "tiny"}}), "Parallel processor not initialized");
}

TEST_F(BatchCommands, InitializeCapsTheWorkers) {
  // Without arguments the defaults show in the answer: 2 workers and 512 MB. A request for 10 is
  // lowered to 4, not refused.
  EXPECT_EQ(ok("initialize_parallel_processor"), "Parallel processor initialized with 2 workers, 512MB memory per worker");
  EXPECT_EQ(ok("initialize_parallel_processor", {{"maxWorkers", 10}, {"memoryBudgetMb", 1024}}),
            "Parallel processor initialized with 4 workers, 1024MB memory per worker");
  // Two processors' worth of memory: the safe count lowers the request.
  snapshot->set({16 * kGiB, 16 * kGiB - 1500 * kMiB, std::vector<float>(8, 10.0f)});
  // Changing the snapshot alone does not reach the monitor; this command makes it read the new
  // figures. The set() above gives total, used and per-core load, so 1500 MiB are free.
  ok("get_system_resources");
  // A null memoryBudgetMb counts as not given, hence 512 in the answer. The 4 workers asked for
  // are within the fixed cap, so the drop to 2 comes from the memory alone.
  EXPECT_EQ(ok("initialize_parallel_processor", {{"maxWorkers", 4}, {"memoryBudgetMb", nullptr}}),
            "Parallel processor initialized with 2 workers, 512MB memory per worker");
  EXPECT_EQ(status(), json::parse(R"({"total_chunks":0,"pending_chunks":0,"processing_chunks":0,"completed_chunks":0,
                                      "failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":false})"));
}

TEST_F(BatchCommands, ARunFromStartToStop) {
  ok("initialize_parallel_processor");
  EXPECT_EQ(ok("start_parallel_processing", {{"audioChunks", chunks({1, 2, 3})}, {"modelName", "tiny"}}),
            "Started parallel processing of 3 chunks with model tiny");
  // The start answers once the run is under way, not when it is finished, so completion has to be
  // polled.
  ASSERT_TRUE(eventually([&] { return status()["completed_chunks"] == 3; }));
  EXPECT_EQ(ok("pause_parallel_processing"), "Processing paused");
  EXPECT_EQ(status()["is_paused"], true);
  EXPECT_EQ(ok("resume_parallel_processing"), "Processing resumed");
  EXPECT_EQ(ok("stop_parallel_processing"), "Processing stopped");
  // Stopping a processor that is already stopped gives the same answer and no error.
  EXPECT_EQ(ok("stop_parallel_processing"), "Processing stopped");
  // The processor stays readable after the stop, and its completed chunks still count in the
  // total.
  const json s = status();
  EXPECT_EQ(s["total_chunks"], 3);
  EXPECT_EQ(s["is_stopped"], true);
}

TEST_F(BatchCommands, StartsThatLeaveEveryChunkPending) {
  // No worker at all, and workers that cannot load the model: both answer as started.
  ok("initialize_parallel_processor", {{"maxWorkers", 0}});
  EXPECT_EQ(ok("start_parallel_processing", {{"audioChunks", chunks({1, 2})}, {"modelName", "tiny"}}),
            "Started parallel processing of 2 chunks with model tiny");
  // With no worker to take a chunk, the count is stable and needs no polling.
  EXPECT_EQ(status()["pending_chunks"], 2);

  // A file whisper.cpp cannot read is found only when the workers load it.
  script->load_error = "Failed to load model tiny: whisper.cpp could not read the model file";
  // Initializing again puts a new processor in place of the old one: the pending count below is 3,
  // not 5, so the two chunks left from the first batch are gone.
  ok("initialize_parallel_processor");
  EXPECT_EQ(ok("start_parallel_processing", {{"audioChunks", chunks({1, 2, 3})}, {"modelName", "tiny"}}),
            "Started parallel processing of 3 chunks with model tiny");
  // The stop waits for the workers to end, so the counts read after it no longer move.
  ok("stop_parallel_processing");
  const json s = status();
  EXPECT_EQ(s["pending_chunks"], 3);
  EXPECT_EQ(s["processing_chunks"], 0);
}

TEST_F(BatchCommands, AStartRefusedOverALimitSucceedsOnceTheFiguresFall) {
  ok("initialize_parallel_processor");
  snapshot->set(FakeSnapshot::memory_over());
  EXPECT_EQ(error("start_parallel_processing", {{"audioChunks", chunks({1})}, {"modelName", "tiny"}}),
            "Failed to start parallel processing: Cannot start processing: Memory usage too high");
  // The refused start must not leave its chunk in the queue.
  EXPECT_EQ(status()["total_chunks"], 0);
  // Nobody asked for the resources in between: the start looks at the machine itself.
  snapshot->set(FakeSnapshot::healthy());
  EXPECT_EQ(ok("start_parallel_processing", {{"audioChunks", chunks({1})}, {"modelName", "tiny"}}),
            "Started parallel processing of 1 chunks with model tiny");
}

TEST_F(BatchCommands, BadChunksChangeNothing) {
  ok("initialize_parallel_processor");
  json list = chunks({1, 2});
  // The broken chunk is the second one, so a start that queued chunks while still reading the list
  // would leave a total of 1 instead of 0.
  list[1].erase("duration_ms");
  EXPECT_EQ(error("start_parallel_processing", {{"audioChunks", list}, {"modelName", "tiny"}}),
            "Failed to parse audio chunks: missing field `duration_ms`");
  EXPECT_EQ(status()["total_chunks"], 0);
}

TEST_F(BatchCommands, ABatchThatCannotBeRunIsRefusedAtItsStart) {
  ok("initialize_parallel_processor");
  // One completed chunk serves as the mark for the end of the test: a refused start that cleared
  // the old results or queued new chunks would change the counts from 1 and 1.
  ok("start_parallel_processing", {{"audioChunks", chunks({7})}, {"modelName", "tiny"}});
  ASSERT_TRUE(eventually([&] { return status()["completed_chunks"] == 1; }));
  const struct {
    const char* name;
    json chunks;
    std::string model;
    std::string error;
  } cases[] = {
      // Results are kept by chunk id: a second chunk with the same id would silently replace the first.
      {"a repeated id", chunks({1, 2, 3, 2, 4}), "tiny", "Failed to start parallel processing: chunk id 2 is given more than once"},
      // No worker could ever load it: the chunks would wait for ever.
      {"an unknown model", chunks({1}), "../../etc/passwd", "Failed to start parallel processing: unknown model \"../../etc/passwd\""},
      {"an empty model name", chunks({1}), "", "Failed to start parallel processing: unknown model \"\""},
      // Known to the catalogue, but the folder the workers load from does not hold it as a model.
      {"a model not downloaded", chunks({1}), "base", "Failed to start parallel processing: The model base is not downloaded"},
      {"a model file cut short", chunks({1}), "small", "Failed to start parallel processing: The model small is corrupted and cannot be loaded"},
  };
  // Puts a file for "small" in the folder that is too short for that model, so the answer is
  // "corrupted" and not "not downloaded". It has to be there before the loop runs; "base" gets no
  // file at all.
  app_lib::test_support::write_model_file(models.path() / "ggml-small.bin", 3 * kMiB);
  for (const auto& c : cases) {
    EXPECT_EQ(error("start_parallel_processing", {{"audioChunks", c.chunks}, {"modelName", c.model}}), c.error) << c.name;
  }
  // The run before stays as it was.
  EXPECT_EQ(status()["total_chunks"], 1);
  EXPECT_EQ(status()["completed_chunks"], 1);
}

TEST_F(BatchCommands, PreparesChunks) {
  struct Case {
    std::size_t samples;
    json duration;
    std::vector<std::size_t> sizes;
    std::vector<double> starts;
    std::vector<double> durations;
  };
  // At 16000 Hz a millisecond is 16 samples. With no duration given, chunks take 30 s, so
  // 1,000,000 samples split into 480,000, 480,000 and a rest of 40,000, which lasts 2500 ms. A
  // duration of 0.1 ms is 1.6 samples, cut down to 1: each chunk then lasts 0.0625 ms, while the
  // start times still step by the 0.1 ms asked for. No samples give an empty list, not an error.
  const std::vector<Case> cases = {
      {80'000, nullptr, {80'000}, {0}, {5000}},
      {1'000'000, nullptr, {480'000, 480'000, 40'000}, {0, 30'000, 60'000}, {30'000, 30'000, 2500}},
      {3, 0.1, {1, 1, 1}, {0, 0.1, 0.2}, {0.0625, 0.0625, 0.0625}},
      {0, 1000, {}, {}, {}},
  };
  for (const auto& c : cases) {
    json args{{"audioData", std::vector<float>(c.samples, 0.25f)}, {"sampleRate", 16000}};
    // A null in the table means the key is left out, which is how the default length is reached.
    if (!c.duration.is_null()) args["chunkDurationMs"] = c.duration;
    const json list = ok("prepare_audio_chunks", args);
    // Has to stop the test on a mismatch: indexing a const json array past its end is undefined.
    ASSERT_EQ(list.size(), c.sizes.size()) << c.samples;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Ids count up from 0 and so never repeat within a list, which the start requires.
      EXPECT_EQ(list[i]["id"], i);
      EXPECT_EQ(list[i]["data"].size(), c.sizes[i]);
      EXPECT_EQ(list[i]["sample_rate"], 16000);
      EXPECT_DOUBLE_EQ(list[i]["start_time_ms"].get<double>(), c.starts[i]);
      EXPECT_DOUBLE_EQ(list[i]["duration_ms"].get<double>(), c.durations[i]);
    }
  }
  // Three ways to a chunk of no samples: a rate of 0, a negative duration, and 0.01 ms, which is
  // 0.16 samples and is cut down to 0. Such a size could never move through the audio, so it is
  // refused.
  for (json args : {json{{"audioData", {0.1}}, {"sampleRate", 0}}, json{{"audioData", {0.1}}, {"sampleRate", 16000}, {"chunkDurationMs", -5}},
                    json{{"audioData", {0.1}}, {"sampleRate", 16000}, {"chunkDurationMs", 0.01}}}) {
    EXPECT_EQ(error("prepare_audio_chunks", args), "Failed to prepare audio chunks: the chunk size is 0 samples") << args.dump();
  }
  // What it gives, the start takes.
  ok("initialize_parallel_processor", {{"maxWorkers", 0}});
  // 1 ms is 16 samples, so 40 samples give chunks of 16, 16 and 8. With 0 workers the start only
  // has to accept them; none is transcribed.
  const json prepared = ok("prepare_audio_chunks", {{"audioData", std::vector<float>(40, 0.0f)}, {"sampleRate", 16000}, {"chunkDurationMs", 1}});
  EXPECT_EQ(ok("start_parallel_processing", {{"audioChunks", prepared}, {"modelName", "tiny"}}),
            "Started parallel processing of 3 chunks with model tiny");
}

TEST_F(BatchCommands, ResourceQueriesReadTheLastRefresh) {
  snapshot->set({16 * kGiB, 16 * kGiB - 8192 * kMiB, std::vector<float>(16, 10.0f)});
  const json resources = ok("get_system_resources");
  EXPECT_EQ(resources["available_memory_mb"], 8192);
  EXPECT_EQ(resources["total_memory_mb"], 16384);
  EXPECT_EQ(resources["cpu_cores"], 16);
  EXPECT_TRUE(resources["cpu_temperature_celsius"].is_null());
  EXPECT_EQ(ok("calculate_optimal_workers"), 4);

  // Until the next refresh the answers stay those of the last one.
  snapshot->set({16 * kGiB, 16 * kGiB - 600 * kMiB, std::vector<float>(16, 90.0f)});
  // The machine is now over two limits, yet the check still says yes: these two queries do not
  // refresh the figures themselves.
  EXPECT_EQ(ok("check_resource_constraints")["can_proceed"], true);
  EXPECT_EQ(ok("calculate_optimal_workers"), 4);
  ok("get_system_resources");
  EXPECT_EQ(ok("calculate_optimal_workers"), 1);
  const json status = ok("check_resource_constraints");
  EXPECT_EQ(status["can_proceed"], false);
  EXPECT_EQ(status["memory_ok"], false);
  EXPECT_EQ(status["cpu_ok"], false);
  // This machine reports no temperature, as the null above shows, and an unknown temperature does
  // not count as over the limit.
  EXPECT_EQ(status["temperature_ok"], true);
  // With 600 of 16384 MiB free, 15784 are used, which is 96.3%. The memory warning comes before
  // the processor's, and the list is compared in that order.
  EXPECT_EQ(status["warnings"], json({"Memory usage too high: 96.3% > 70.0%", "CPU usage too high: 90.0% > 80.0%"}));
}

TEST_F(BatchCommands, SetupReport) {
  EXPECT_EQ(ok("test_parallel_processing_setup"),
            "✅ System Resources: 10.0% CPU, 25.0% Memory, 8 cores\n"
            "✅ Resource constraints: All clear\n"
            "✅ Safe worker count: 4\n"
            "✅ Parallel processor: Can be initialized\n");
  snapshot->set(FakeSnapshot::memory_over());
  // Makes the monitor take in the new figures before the second report is asked for.
  ok("get_system_resources");
  const std::string report = ok("test_parallel_processing_setup");
  // Only the constraint line is looked for, so the check does not depend on the rest of the
  // report.
  EXPECT_NE(report.find("⚠️ Resource constraints: Memory usage too high\n"), std::string::npos) << report;
}

}  // namespace parallel_commands_test
}  // namespace
