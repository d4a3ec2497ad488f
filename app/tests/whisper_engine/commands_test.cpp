// The Whisper commands through the dispatcher, as the pages call them: the engine slot, listing,
// loading with its events, readiness, transcription and the models folder.

#include "whisper_engine/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "preferences/language_preference.h"
#include "platform/open_path.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_whisper_backend.h"
#include "support/model_files.h"

namespace {
namespace commands_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine;
using app_lib::test_support::CommandHarness;
using app_lib::test_support::FakeWhisperBackend;
using app_lib::test_support::write_model_file;
using nlohmann::json;

// Members are built in order of declaration, so h must stay first: models takes its value from h.
// The backend is shared with the engine, and the tests read from it what the engine asked for.
struct Commands : testing::Test {
  CommandHarness h;
  fs::path models = h.data_dir() / "models";
  std::shared_ptr<FakeWhisperBackend> backend = std::make_shared<FakeWhisperBackend>();

  // Starts from a known folder and an empty slot. A test that needs an engine calls install_engine
  // or whisper_init itself.
  void SetUp() override {
    commands::engine_slot(h.app()).set(nullptr);
    commands::models_dir(h.app()).set(models);
  }
  void TearDown() override {
    commands::engine_slot(h.app()).set(nullptr);
    commands::models_dir(h.app()).clear();
  }
  // Fills the slot with an engine over the stand-in backend, as whisper_init would.
  void install_engine() {
    // The engine gets the fixture's own backend, so loads are counted in the test. value() throws
    // if the engine could not be made, which ends the test here and not later on an empty slot.
    auto engine = whisper_engine::WhisperEngine::new_with_models_dir(models, whisper_engine::EngineOptions{.backend = backend});
    commands::engine_slot(h.app()).set(engine.value());
  }
  // Names in the order of emission, without payloads. Tests compare the whole list, so an extra,
  // lost or swapped event fails.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : h.events()) names.push_back(e.name);
    return names;
  }
};

TEST_F(Commands, BeforeInitOnlyTheListingAnswers) {
  write_model_file(models / "ggml-tiny.bin", 1'572'864);  // too small for the engine's scan, enough for this one
  auto listed = h.call("whisper_get_available_models");
  ASSERT_TRUE(listed) << listed.error();
  // The listing covers the catalogue and not just the files on disk: one file exists, yet twelve
  // entries come back. ASSERT, because the next lines index into the list.
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ((*listed)[0]["name"], "tiny");
  EXPECT_EQ((*listed)[0]["status"], "Available");
  EXPECT_EQ((*listed)[1]["status"], "Missing");

  // Without an engine this answers a plain false, where the commands below return an error. It
  // stays false although the listing has just shown tiny as Available.
  EXPECT_EQ(h.call("whisper_has_available_models"), json(false));
  for (const char* name : {"whisper_is_model_loaded", "whisper_get_current_model", "whisper_validate_model_ready", "whisper_get_models_directory"}) {
    EXPECT_EQ(h.call(name), std::unexpected(json("Whisper engine not initialized"))) << name;
  }
  EXPECT_EQ(h.call("whisper_load_model", {{"modelName", "tiny"}}), std::unexpected(json("Whisper engine not initialized")));
  EXPECT_EQ(h.call("whisper_transcribe_audio", {{"audioData", json::array({0.0, 0.1})}}),
            std::unexpected(json("Whisper engine not initialized")));
  EXPECT_TRUE(h.events().empty()) << "no event without an engine";

  {
    // The slot was empty all along and the listing worked, so what it needs is the folder, not the
    // engine.
    commands::models_dir(h.app()).clear();
  }
  EXPECT_EQ(h.call("whisper_get_available_models"), std::unexpected(json("Models directory not initialized")));
}

TEST_F(Commands, InitFillsTheSlotOnce) {
  ASSERT_EQ(h.call("whisper_init"), json(nullptr));
  auto first = commands::engine_slot(h.app()).get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->models_dir(), models);
  ASSERT_EQ(h.call("whisper_init"), json(nullptr));
  // Compares the pointers: a second init must keep the same engine, or a model loaded in the first
  // would be lost with it.
  EXPECT_EQ(commands::engine_slot(h.app()).get(), first);
  EXPECT_EQ(h.call("whisper_get_models_directory"), json(models.string()));
  EXPECT_EQ(h.call("whisper_is_model_loaded"), json(false));
  // A null value is a success here, meaning no model is loaded; before init the same call was an
  // error.
  EXPECT_EQ(h.call("whisper_get_current_model"), json(nullptr));
}

TEST_F(Commands, LoadingReportsByEventsInOrder) {
  install_engine();
  write_model_file(models / "ggml-base.bin", 140 * 1'048'576);

  // Before any scan the engine knows no model.
  auto before = h.call("whisper_load_model", {{"modelName", "base"}});
  EXPECT_EQ(before, std::unexpected(json("Failed to load model: Model base not found")));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-loading-started", "model-loading-failed"}));
  EXPECT_EQ(h.events()[0].payload, json({{"modelName", "base"}}));
  // The failure event carries the same text as the returned error, so a page can show either.
  EXPECT_EQ(h.events()[1].payload, json({{"modelName", "base"}, {"error", "Failed to load model: Model base not found"}}));

  // Needed for its effect as well as its answer: it makes the engine scan the folder, and the load
  // that failed above then succeeds.
  ASSERT_EQ(h.call("whisper_has_available_models"), json(true));
  ASSERT_EQ(h.call("whisper_load_model", {{"modelName", "base"}}), json(nullptr));
  // Loading again still sends started and completed, so a page waiting for completion gets it,
  // though the backend is asked once.
  ASSERT_EQ(h.call("whisper_load_model", {{"modelName", "base"}}), json(nullptr));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-loading-started", "model-loading-failed", "model-loading-started",
                                                      "model-loading-completed", "model-loading-started", "model-loading-completed"}));
  EXPECT_EQ(backend->loads().size(), 1u) << "an already loaded model is not loaded again";
  EXPECT_EQ(h.call("whisper_get_current_model"), json("base"));
  EXPECT_EQ(h.call("whisper_is_model_loaded"), json(true));

  // A missing or mistyped argument is refused before the command runs.
  EXPECT_FALSE(h.call("whisper_load_model"));
  EXPECT_FALSE(h.call("whisper_load_model", {{"modelName", 7}}));
}

TEST_F(Commands, ValidateLoadsTheFirstAvailableModel) {
  install_engine();
  EXPECT_EQ(h.call("whisper_validate_model_ready"),
            std::unexpected(json("No Whisper models are available. Please download a model to enable transcription.")));
  EXPECT_TRUE(backend->loads().empty());

  write_model_file(models / "ggml-large-v3-q5_0.bin", 927 * 1'048'576);
  // Written after the larger file yet expected as the answer, so the choice cannot come from the
  // order in which the files were made.
  write_model_file(models / "ggml-small.bin", 419 * 1'048'576);
  EXPECT_EQ(h.call("whisper_validate_model_ready"), json("small"));
  EXPECT_EQ(h.call("whisper_validate_model_ready"), json("small"));
  EXPECT_EQ(backend->loads().size(), 1u);

  backend->fail_load = [](const std::string&) { return std::optional<std::string>("bad file"); };
  // The model must be unloaded first: while it is loaded, validation answers with its name and
  // never reaches the failing load.
  ASSERT_TRUE(commands::engine_slot(h.app()).get()->unload_model());
  EXPECT_EQ(h.call("whisper_validate_model_ready"),
            std::unexpected(json("Failed to load model small: Failed to load model small: bad file")));
  EXPECT_TRUE(h.events().empty()) << "validation emits no loading events";
}

TEST_F(Commands, TranscribesWithTheLanguagePreference) {
  install_engine();
  // Transcription does not load a model by itself. The page has to load or validate one first, as
  // the lines below do.
  EXPECT_EQ(h.call("whisper_transcribe_audio", {{"audioData", json::array({0.0, 0.5, -0.5})}}),
            std::unexpected(json("Transcription failed: No model loaded. Please load a model first.")));
  // 66 MiB, which the engine's scan accepts, unlike the 1.5 MiB file of the first test.
  write_model_file(models / "ggml-tiny.bin", 69'206'016);
  ASSERT_EQ(h.call("whisper_validate_model_ready"), json("tiny"));

  app_lib::set_language_preference_internal("da");
  auto text = h.call("whisper_transcribe_audio", {{"audioData", json::array({0.0, 0.5, -0.5})}, {"initialPrompt", "Brisel"}});
  // The preference is set without reference to the harness, so it is changed back before the first
  // ASSERT, which would leave the test with "da" still in force.
  app_lib::set_language_preference_internal("auto-translate");
  ASSERT_EQ(text, json("hello world"));
  // What the backend's model was handed: the language comes from the preference, as the call names
  // none, and the prompt from the call's own argument.
  const auto seen = backend->last_model()->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].language, "da");
  EXPECT_EQ(seen[0].initial_prompt, "Brisel");

  EXPECT_FALSE(h.call("whisper_transcribe_audio", {{"audioData", "not samples"}}));
  // One element that is not a number refuses the whole array.
  EXPECT_FALSE(h.call("whisper_transcribe_audio", {{"audioData", json::array({0.1, "x"})}}));
}

TEST_F(Commands, OpensTheModelsFolderRecreatingIt) {
  // A script stands in for the file manager and records its first argument, the path it was told
  // to open.
  const fs::path recorder = h.root() / "opener.sh";
  const fs::path record = h.root() / "opened.txt";
  {
    // The block closes the stream before the script is run; text not yet flushed, or a file still
    // open for writing, could keep it from starting.
    std::ofstream script(recorder);
    // Written aside and renamed, so the record is whole the moment it appears.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part' && mv '" << record.string() << ".part' '"
           << record.string() << "'\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  app_lib::platform::open_path::set_opener_program(recorder.string());

  fs::remove_all(models);
  ASSERT_EQ(h.call("open_models_folder"), json(nullptr));
  EXPECT_TRUE(fs::is_directory(models));
  // The command may answer before the script has written its record, so the test polls for the
  // file.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return fs::exists(record); })) << "the file manager was not started";
  std::ifstream opened(record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), models.string());

  app_lib::platform::open_path::set_opener_program((h.root() / "no-such-opener").string());
  // A program that cannot be started is reported to the caller with the system's own error text.
  EXPECT_EQ(h.call("open_models_folder"), std::unexpected(json("Failed to open folder: No such file or directory")));
  app_lib::platform::open_path::set_opener_program(std::nullopt);

  {
    commands::models_dir(h.app()).clear();
  }
  EXPECT_EQ(h.call("open_models_folder"), std::unexpected(json("Models directory not initialized")));
}

}  // namespace commands_test
}  // namespace
