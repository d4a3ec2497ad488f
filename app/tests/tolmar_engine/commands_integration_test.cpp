// The Danish engine's status command through the dispatcher, the batch path's engine, the batch
// unloader, and the process's trace log.

#include "tolmar_engine/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/common.h"
#include "support/command_harness.h"
#include "support/fresh_process.h"
#include "tiny_tolmar.h"
#include "tolmar_engine/engine.h"

namespace {

namespace fs = std::filesystem;
using app_lib::test_support::CommandHarness;
namespace te = app_lib::tolmar_engine;

// Only builds the path and creates nothing. The first test relies on that when it checks that
// asking for the status left the folder absent.
fs::path model_folder(CommandHarness& h) { return h.data_dir() / "models" / "tolmar" / "tolmar-v5-tiny"; }

// Walks one folder from absent, through one file missing and a directory in a file's place, to
// complete. Files of a single byte count as installed, so the status speaks of presence, not of
// whether the model would load.
TEST(TolmarStatusCommand, ReportsTheAbsentFilesInOrder) {
  CommandHarness h(te::register_commands);
  const fs::path folder = model_folder(h);
  auto reply = h.call("tolmar_status");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"installed":false,"missing":["encoder.onnx","encoder.onnx.data","decoder.int8.onnx","mel_filters.npy","tokenizer.json","config.json","generation_config.json"]})");
  EXPECT_FALSE(fs::exists(folder));  // only looked at

  fs::create_directories(folder);
  // Every file of the list but tokenizer.json, so the next reply must name that one alone.
  for (const char* name : {"encoder.onnx", "encoder.onnx.data", "decoder.int8.onnx", "mel_filters.npy", "config.json", "generation_config.json"}) {
    std::ofstream(folder / name) << "x";
  }
  reply = h.call("tolmar_status");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"installed":false,"missing":["tokenizer.json"]})");

  std::ofstream(folder / "tokenizer.json") << "x";
  // A directory under a file's name has to be reported as missing, which a bare existence check
  // would not do. The file is removed first because a directory cannot be made over it.
  fs::remove(folder / "config.json");
  fs::create_directories(folder / "config.json");
  reply = h.call("tolmar_status");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"installed":false,"missing":["config.json"]})");

  fs::remove(folder / "config.json");
  std::ofstream(folder / "config.json") << "x";
  reply = h.call("tolmar_status");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"installed":true,"missing":[]})");
}

TEST(TolmarStatusCommand, NeedsTheDataFolder) {
  app_lib::shell::Runtime runtime(1);
  // Default paths carry no data folder, so the status, the models folder and the batch engine must
  // each answer an error.
  app_lib::shell::AppHandle app(runtime, app_lib::shell::AppPaths{});
  auto status = te::tolmar_status(app);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "No app data directory");
  EXPECT_FALSE(te::models_dir(app).has_value());
  auto engine = te::engine_for_batch(app, std::nullopt);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), "No app data directory");
}

TEST(TolmarBatchEngine, ChoosesTheVersionByNameAndLoadsTheProcessEngine) {
  CommandHarness h(te::register_commands);
  const fs::path models = h.data_dir() / "models";
  // No model is installed: the load error names the folder of the version chosen.
  const struct {
    // The name is taken as given when it starts with "tolmar" in lower case, with or without a
    // dash after it. No name, another engine's name and "Tolmar-big" all fall back to
    // tolmar-v5-tiny.
    std::optional<std::string> given;
    std::string chosen;
  } cases[] = {{std::nullopt, "tolmar-v5-tiny"}, {"parakeet-tdt", "tolmar-v5-tiny"}, {"Tolmar-big", "tolmar-v5-tiny"},
               {"tolmar-big", "tolmar-big"},      {"tolmar", "tolmar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("none"));
    auto engine = te::engine_for_batch(h.app(), c.given);
    ASSERT_FALSE(engine.has_value());
    EXPECT_TRUE(engine.error().starts_with("tolmar model files missing in " + (models / "tolmar" / c.chosen).string() + ": "))
        << engine.error();
  }

  // Written only now, because the cases above need every version's folder to be without its files.
  auto written = brisel_core::test_support::write_tolmar_models({app_lib::test_support::tiny_tolmar(model_folder(h))});
  ASSERT_TRUE(written.has_value()) << written.error();
  auto engine = te::engine_for_batch(h.app(), "tolmar-v5-tiny");
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // The batch path must hand out the application's own engine. A second holder would keep its own
  // model in memory, and the unload below would not reach it.
  EXPECT_EQ(*engine, te::engine_of(h.app()));
  EXPECT_EQ(te::engine_of(h.app())->current_model(), "tolmar-v5-tiny");
  auto text = (*engine)->transcribe(app_lib::test_support::tiny_tolmar_audio(16'000), "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text, "hej");

  // The batch unloader that registering the commands installed.
  app_lib::audio::common::unload_engine_after_batch(h.app(), app_lib::audio::common::BatchEngine::Tolmar);
  EXPECT_FALSE(te::engine_of(h.app())->is_model_loaded());
}

// The trace log is the application's: its first trace starts the file afresh, over what an
// earlier run left, and a second application in the same process starts its own afresh again.
TEST(TolmarTrace, EachApplicationsFirstTraceStartsAFreshLog) {
  // The harness is made inside the loop, so each pass is a new application in the same process. A
  // flag kept once per process would pass the first round and leave the earlier run's line in the
  // second.
  for (const char* run : {"first application", "second application"}) {
    SCOPED_TRACE(run);
    CommandHarness h(te::register_commands);
    const fs::path file = h.data_dir() / "models" / "tolmar" / "trace.log";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "an earlier run\n";
    te::trace(h.app(), "first");
    te::trace(h.app(), "second");
    std::ifstream in(file);
    std::vector<std::string> lines;
    // Drops the time in front of the text, up to and including the first space: "14:03:05.825
    // first" becomes "first". A line with no space is kept whole, since npos + 1 wraps to 0.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  }
}

}  // namespace
