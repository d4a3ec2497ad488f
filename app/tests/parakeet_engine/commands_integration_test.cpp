// The Parakeet commands through the dispatcher, as the pages call them: the engine slot, listing,
// loading with its events, readiness, transcription, the models folder, and the unloads that the
// end of a recording or of a batch reaches through the slot.

#include "parakeet_engine/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio/common.h"
#include "audio/recording/recording_stop.h"
#include "platform/open_path.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/model_files.h"
#include "tiny_models.h"

namespace {
namespace commands_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::parakeet_engine;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::scratch_folder;
using brisel_core::test_support::ParakeetWaveform;
using nlohmann::json;
using parakeet_engine::QuantizationType;
namespace tiny = app_lib::test_support::parakeet_tiny;

// Commands refuse with a JSON value, so the expected errors are wrapped as JSON strings too.
const json kNotInitialized = "Parakeet engine not initialized";

// Keeps one set of tiny model folders for the whole suite and gives each case its own harness,
// engine slot and models folder. Cases either let parakeet_init fill the slot or call
// install_engine, then go through h.call and compare the answer, the events and the engine's own
// state.
class ParakeetCommands : public testing::Test {
 protected:
  // Written once by SetUpTestSuite and then only copied from. Cases that damage or remove model
  // files do so in the copies under models, so the order of cases does not matter.
  static inline fs::path templates_;

  static void SetUpTestSuite() {
    templates_ = scratch_folder("parakeet-command-templates");
    // The "int8" folder serves Int8 models and "plain" serves the FP32 ones. Each also gets the
    // vocabulary, because install_engine copies a folder whole.
    auto written = brisel_core::test_support::write_parakeet_graphs({tiny::graphs(templates_ / "int8"), tiny::graphs(templates_ / "plain", true)});
    ASSERT_TRUE(written) << written.error();
    brisel_core::test_support::write_parakeet_vocab(templates_ / "int8", tiny::kVocabulary);
    brisel_core::test_support::write_parakeet_vocab(templates_ / "plain", tiny::kVocabulary);
  }

  CommandHarness h;
  // Must stay below h: members are initialized in the order they are declared, and this one reads
  // the harness's data folder.
  fs::path models = h.data_dir() / "models";

  // Each case starts with no engine but with the models folder recorded, the state in which
  // parakeet_init and the folder command must work.
  void SetUp() override {
    parakeet_engine::engine_slot(h.app()).set(nullptr);
    commands::models_dir(h.app()).set(models);
  }
  void TearDown() override {
    parakeet_engine::engine_slot(h.app()).set(nullptr);
    commands::models_dir(h.app()).clear();
  }

  // Fills the slot with an engine whose catalogue is these tiny models, in this order, each
  // written into its folder.
  std::shared_ptr<parakeet_engine::ParakeetEngine> install_engine(const std::vector<std::pair<std::string, QuantizationType>>& rows) {
    std::vector<parakeet_engine::ModelSpec> specs;
    for (const auto& [name, kind] : rows) {
      const fs::path folder = models / "parakeet" / name;
      // Only the parent is made here. The recursive copy creates the model's own folder, but just
      // that last level, so it would fail without the parent.
      fs::create_directories(folder.parent_path());
      // Files already in the target make the copy throw, so a name can be installed only once
      // until the models folder is removed.
      fs::copy(templates_ / (kind == QuantizationType::Int8 ? "int8" : "plain"), folder, fs::copy_options::recursive);
      specs.push_back(tiny::spec_of(name, folder, kind));
    }
    // Nothing is loaded at this point. Cases that go on to load a model first call discover_models
    // or one of the listing commands. A failure to make the engine throws from value() and fails
    // the test.
    auto engine = parakeet_engine::ParakeetEngine::new_with_models_dir(models, parakeet_engine::EngineOptions{.catalogue = specs}).value();
    parakeet_engine::engine_slot(h.app()).set(engine);
    return engine;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }
  // Builds the audio that the tiny graphs turn into "hello world". The two steps chain: the first
  // goes from blank to hello, and the second starts from hello and gives world.
  json hello_world() const {
    ParakeetWaveform wave(tiny::graphs(models), 2, tiny::kBlank);
    wave.emit(0, 0, tiny::kBlank, tiny::kHello, 1);
    wave.emit(1, 1, tiny::kHello, tiny::kWorld, 1);
    return json(wave.samples());
  }
};

TEST_F(ParakeetCommands, WithoutAnEngineOnlyInitListingAndTheFolderAnswer) {
  // Each call carries the arguments its command needs, so a refusal comes from the empty slot and
  // not from the check of the arguments.
  const std::pair<const char*, json> refused[] = {
      {"parakeet_load_model", {{"modelName", "parakeet-tdt-0.6b-v3-int8"}}},
      {"parakeet_is_model_loaded", json::object()},
      {"parakeet_get_current_model", json::object()},
      {"parakeet_get_available_models", json::object()},
      {"parakeet_get_models_directory", json::object()},
      {"parakeet_transcribe_audio", {{"audioData", json::array({0.0, 0.1})}}},
      {"parakeet_validate_model_ready", json::object()},
  };
  for (const auto& [name, args] : refused) EXPECT_EQ(h.call(name, args), std::unexpected(kNotInitialized)) << name;
  // This command treats a missing engine as having no models and answers false, where the ones
  // above give an error.
  EXPECT_EQ(h.call("parakeet_has_available_models"), json(false));
  EXPECT_TRUE(h.events().empty()) << "no event without an engine";

  ASSERT_EQ(h.call("parakeet_init"), json(nullptr));
  // Holding the pointer keeps the first engine alive, so a second one could not be given the same
  // address and pass the comparison below.
  auto first = parakeet_engine::engine_slot(h.app()).get();
  ASSERT_TRUE(first);
  ASSERT_EQ(h.call("parakeet_init"), json(nullptr));
  EXPECT_EQ(parakeet_engine::engine_slot(h.app()).get(), first) << "a second init keeps the engine";
  EXPECT_EQ(h.call("parakeet_get_models_directory"), json((models / "parakeet").string()));
  EXPECT_TRUE(fs::is_directory(models / "parakeet"));
  EXPECT_EQ(h.call("parakeet_is_model_loaded"), json(false));
  EXPECT_EQ(h.call("parakeet_get_current_model"), json(nullptr));
  EXPECT_EQ(h.call("parakeet_has_available_models"), json(false));

  // The engine that parakeet_init makes brings its own catalogue of two models. Nothing has been
  // put in the folder, so the entry is listed as Missing. The first entry is compared whole, so a
  // renamed, added or dropped key fails here.
  auto listed = h.call("parakeet_get_available_models");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], json({{"name", "parakeet-tdt-0.6b-v3-int8"},
                                {"path", (models / "parakeet" / "parakeet-tdt-0.6b-v3-int8").string()},
                                {"size_mb", 670},
                                {"quantization", "Int8"},
                                {"speed", "Ultra Fast (v3)"},
                                {"status", "Missing"},
                                {"description", "Real time on M4 Max, latest version with int8 quantization"}}));
  EXPECT_EQ((*listed)[1]["name"], "parakeet-tdt-0.6b-v2-int8");
}

TEST_F(ParakeetCommands, AFailedInitLeavesTheSlotEmpty) {
  // Only the parent folder is made, so that a plain file can take the name of the models folder
  // itself.
  fs::create_directories(models.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command runs.
  std::ofstream(models) << "a file where the models folder belongs";
  // The command's prefix is followed by the system's text for a path that runs through something
  // other than a folder.
  EXPECT_EQ(h.call("parakeet_init"), std::unexpected(json("Failed to initialize Parakeet engine: Not a directory")));
  EXPECT_FALSE(parakeet_engine::engine_slot(h.app()).get());
}

TEST_F(ParakeetCommands, LoadingReportsByEvents) {
  install_engine({{"tiny-int8", QuantizationType::Int8}});
  // The started event is sent even for a name the engine does not know, so a page that shows
  // progress on it relies on the failed event to end it. That event carries the same text as the
  // command's error.
  auto unknown = h.call("parakeet_load_model", {{"modelName", "nope"}});
  EXPECT_EQ(unknown, std::unexpected(json("Failed to load Parakeet model: Model nope not found")));
  ASSERT_EQ(event_names(), (std::vector<std::string>{"parakeet-model-loading-started", "parakeet-model-loading-failed"}));
  EXPECT_EQ(h.events()[0].payload, json({{"modelName", "nope"}}));
  EXPECT_EQ(h.events()[1].payload, json({{"modelName", "nope"}, {"error", "Failed to load Parakeet model: Model nope not found"}}));

  ASSERT_EQ(h.call("parakeet_has_available_models"), json(true));
  ASSERT_EQ(h.call("parakeet_load_model", {{"modelName", "tiny-int8"}}), json(nullptr));
  // The two events of the failed load are still in the list, so the newest one is checked rather
  // than a fixed position.
  EXPECT_EQ(event_names().back(), "parakeet-model-loading-completed");
  EXPECT_EQ(h.events().back().payload, json({{"modelName", "tiny-int8"}}));
  EXPECT_EQ(h.call("parakeet_get_current_model"), json("tiny-int8"));
  EXPECT_EQ(h.call("parakeet_is_model_loaded"), json(true));
  EXPECT_FALSE(h.call("parakeet_load_model")) << "a missing argument is refused before the command runs";
}

TEST_F(ParakeetCommands, TranscribesTheSamplesItIsGiven) {
  install_engine({{"tiny-int8", QuantizationType::Int8}});
  // With an engine but no loaded model the refusal comes from the engine, behind the command's
  // prefix, and differs from the one for an empty slot.
  EXPECT_EQ(h.call("parakeet_transcribe_audio", {{"audioData", hello_world()}}),
            std::unexpected(json("Parakeet transcription failed: No Parakeet model loaded. Please load a model first.")));
  ASSERT_TRUE(h.call("parakeet_get_available_models"));
  ASSERT_EQ(h.call("parakeet_load_model", {{"modelName", "tiny-int8"}}), json(nullptr));
  EXPECT_EQ(h.call("parakeet_transcribe_audio", {{"audioData", hello_world()}}), json("hello world"));
  // A single entry that is not a number refuses the whole call, even with a model loaded.
  EXPECT_FALSE(h.call("parakeet_transcribe_audio", {{"audioData", json::array({0.1, "x"})}}));
}

TEST_F(ParakeetCommands, ValidateChoosesTheModelToMakeReady) {
  // What is done to the three installed models before the command is called. None leaves them all
  // whole and unloaded.
  enum class Setup { None, LoadFp32, OnlyFp32, NoneAvailable, BrokenInt8 };
  struct Case {
    const char* name;
    Setup setup;
    // The name of the chosen model when ok is true, otherwise the error text.
    json answer;
    bool ok;
  };
  const Case cases[] = {
      {"a loaded model is named at once, even with an unloaded int8 one", Setup::LoadFp32, "a-fp32", true},
      {"int8 before an earlier fp32", Setup::None, "b-int8", true},
      {"only fp32: the first of them", Setup::OnlyFp32, "a-fp32", true},
      {"nothing available", Setup::NoneAvailable,
       "No Parakeet models are available. Please download a model to enable fast transcription.", false},
      // Whole files that do not hold the graphs leave the model corrupted: the next one is chosen.
      {"the int8 model's encoder is not its graph", Setup::BrokenInt8, "a-fp32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one harness and reuse the same model names, so the last row's files must go
    // before install_engine copies again.
    fs::remove_all(models);
    // The int8 model stands second on purpose: choosing by order alone would give a-fp32, while
    // choosing by kind gives b-int8. The second fp32 model shows that the earlier of two is taken.
    auto engine = install_engine({{"a-fp32", QuantizationType::FP32}, {"b-int8", QuantizationType::Int8}, {"c-fp32", QuantizationType::FP32}});
    const fs::path folder = models / "parakeet";
    // Declared outside the switch so that the reservation is still held when the command is
    // called.
    std::shared_ptr<parakeet_engine::ActiveDownload> download;
    switch (c.setup) {
      case Setup::None: break;
      case Setup::LoadFp32:
        // Loaded straight through the engine. The whole int8 model beside it would win if the
        // command chose afresh, so the answer a-fp32 shows that a loaded model comes first.
        engine->discover_models();
        ASSERT_TRUE(engine->load_model("a-fp32"));
        break;
      case Setup::OnlyFp32: fs::remove_all(folder / "b-int8"); break;
      case Setup::NoneAvailable:
        fs::remove_all(folder / "a-fp32");                 // Missing
        download = engine->reserve_active_download("b-int8").value();  // Downloading
        // All the files are still there, but the vocabulary is cut to one byte. With the other
        // two, this gives each model a different reason for not being available.
        fs::resize_file(folder / "c-fp32" / "vocab.txt", 1);  // Corrupted
        break;
      case Setup::BrokenInt8:
        // The replacement is given the size of the file it replaces, so the size alone does not
        // reveal the damage. The command has to get past b-int8 and settle on the next model.
        app_lib::test_support::write_model_file(folder / "b-int8" / "encoder-model.int8.onnx",
                                                fs::file_size(folder / "b-int8" / "encoder-model.int8.onnx"), "broken");
        break;
    }
    // Taken after the setup and compared as a difference, because the harness gathers events
    // across all rows.
    const std::size_t events = h.events().size();
    auto answer = h.call("parakeet_validate_model_ready");
    if (c.ok) {
      EXPECT_EQ(answer, c.answer);
      // The answer is more than a suggestion: the named model must be the engine's current one
      // when the command returns.
      EXPECT_EQ(engine->get_current_model(), c.answer.get<std::string>());
    } else {
      EXPECT_EQ(answer, std::unexpected(c.answer));
    }
    EXPECT_EQ(h.events().size(), events) << "validation emits no events";
  }
}

TEST_F(ParakeetCommands, OpensTheParakeetFolderCreatingIt) {
  // A small shell script stands in for the file manager and writes down the path it is given, so
  // the case can check what would have been opened.
  const fs::path recorder = h.root() / "opener.sh";
  const fs::path record = h.root() / "opened.txt";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(recorder);
    // Written aside and renamed, so the record is whole the moment it appears.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part' && mv '" << record.string() << ".part' '"
           << record.string() << "'\n";
  }
  // A file made through a stream is not executable, so the right to run it has to be added.
  fs::permissions(recorder, fs::perms::owner_all);
  app_lib::platform::open_path::set_opener_program(recorder.string());

  // No engine is needed: the folder comes from the one start-up recorded.
  ASSERT_EQ(h.call("open_parakeet_models_folder"), json(nullptr));
  // SetUp only records the path, so the folder exists here because the command made it.
  EXPECT_TRUE(fs::is_directory(models / "parakeet"));
  // The command can return before the opener has done its work, so the record is waited for.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(record); })) << "the file manager was not started";
  std::ifstream opened(record);
  // The script prints the path without a line break, so the record must equal it exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), (models / "parakeet").string());

  // An opener that cannot be started must come back as the command's own error, with the system's
  // reason.
  app_lib::platform::open_path::set_opener_program((h.root() / "no-such-opener").string());
  EXPECT_EQ(h.call("open_parakeet_models_folder"), std::unexpected(json("Failed to open folder: No such file or directory")));
  app_lib::platform::open_path::set_opener_program(std::nullopt);

  {
    // Takes back the folder that SetUp recorded. The command must then refuse instead of choosing
    // another folder.
    commands::models_dir(h.app()).clear();
  }
  EXPECT_EQ(h.call("open_parakeet_models_folder"), std::unexpected(json("Parakeet models directory not initialized")));
}

TEST_F(ParakeetCommands, TheStopAndTheBatchUnloadTheSlotEngine) {
  EXPECT_FALSE(app_lib::audio::recording_stop::StopSeams::defaults().parakeet_engine(h.app())) << "an empty slot gives nothing to unload";
  auto engine = install_engine({{"tiny-int8", QuantizationType::Int8}});
  engine->discover_models();

  ASSERT_TRUE(engine->load_model("tiny-int8"));
  // The control is fetched while the model is loaded. Its unload is then checked on the engine
  // itself, which shows that it acts on the one in the slot and not on a separate one.
  auto control = app_lib::audio::recording_stop::StopSeams::defaults().parakeet_engine(h.app());
  ASSERT_TRUE(control);
  EXPECT_EQ(control->current_model(), "tiny-int8");
  EXPECT_TRUE(control->unload_model());
  EXPECT_FALSE(engine->is_model_loaded());

  // Loaded again because the control has just unloaded it; otherwise the last check would pass
  // without the batch doing anything.
  ASSERT_TRUE(engine->load_model("tiny-int8"));
  app_lib::audio::common::unload_engine_after_batch(h.app(), app_lib::audio::common::BatchEngine::Parakeet);
  EXPECT_FALSE(engine->is_model_loaded());
}

}  // namespace commands_integration_test
}  // namespace
