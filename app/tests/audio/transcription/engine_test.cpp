// Engine selection and validation on a real settings row, with Whisper engines over a scripted
// backend in the process-wide slot and a fake Parakeet engine: which model each entry point loads,
// keeps or refuses, and that selection never gives up a ready model for one that cannot load.
#include "audio/transcription/engine.h"

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "parakeet_engine/commands.h"
#include "parakeet_engine/parakeet_engine.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/scripted_parakeet.h"
#include "transcription_fixture.h"
#include "whisper_engine/commands.h"

namespace app_lib::audio::transcription::engine {
namespace {

namespace pe = parakeet_engine::parakeet_engine;
using test_support::Script;
using test_support::ScriptedParakeet;

// Runs validation and selection against a stored provider and model, and reads the outcome from
// the engine left in the process-wide slot. A test first stores its choice with configure, then
// puts an engine in the slot, then calls the entry points; the engine pointer it keeps is the one
// in the slot, so a model change shows through it. Validation may load a model and selection
// builds on that result, so their order matters wherever both are called. A test that never calls
// configure runs without a database.
class EngineSelection : public testing::Test {
 protected:
  // Validation makes the Parakeet engine over this folder, never over the user's own.
  void SetUp() override { parakeet_engine::commands::models_dir(h_.app()).set(h_.data_dir() / "models"); }
  // The slots and the folder setting are emptied so that a later test cannot pick up this test's
  // engine or its scratch folder.
  void TearDown() override {
    whisper_engine::commands::engine_slot(h_.app()).set(nullptr);
    pe::engine_slot(h_.app()).set(nullptr);
    parakeet_engine::commands::models_dir(h_.app()).clear();
  }
  void open_database() { ASSERT_TRUE(h_.open_database()); }
  void configure(const std::string& provider, const std::string& model) {
    // The database is opened on first use only, so configure can be called repeatedly within a
    // test to overwrite the stored choice.
    if (!h_.app().state().get<state::AppState>()) open_database();
    auto pool = h_.app().state().get<state::AppState>()->pool();
    ASSERT_TRUE(brisel_core::database::repositories::setting::SettingsRepository::save_transcript_config(*pool, provider, model));
  }
  // Writes model files for `on_disk`, optionally loads one, and replaces whatever engine the slot
  // held. Files from an earlier call stay in the folder, so a test that needs fewer models must
  // delete the folder first.
  std::shared_ptr<whisper_engine::whisper_engine::WhisperEngine> whisper(std::vector<std::string> on_disk, std::optional<std::string> loaded) {
    auto engine = test_support::scripted_whisper(h_.data_dir() / "models", std::make_shared<Script>(), std::move(on_disk), std::move(loaded));
    whisper_engine::commands::engine_slot(h_.app()).set(engine);
    return engine;
  }

  test_support::CommandHarness h_{[](ipc::CommandTable&) {}};
};

TEST_F(EngineSelection, AMismatchingModelIsReplacedOnlyByOneThatCanLoad) {
  struct Case {
    const char* name;
    std::vector<std::string> on_disk;
    std::optional<std::string> loaded;
    std::string configured;
    std::string after_validation;
    std::string after_selection;
  };
  // Both expectations apply to the same engine, validation first. In the first row validation is
  // content with the loaded "small", and only selection swaps in "medium". In the second,
  // validation loads "small" as a fallback and selection keeps it. In the third, "base" is chosen
  // although "small" is also on disk and listed first.
  const Case cases[] = {
      {"medium available, small loaded", {"small", "medium"}, "small", "medium", "small", "medium"},
      // Selection used to unload "small" here and fail, leaving the meeting without a transcript.
      {"medium missing, nothing loaded", {"small"}, std::nullopt, "medium", "small", "small"},
      {"name not in the catalogue", {"small", "base"}, std::nullopt, "huge-v9", "base", "base"},
      {"empty model keeps what is loaded", {"small", "base"}, "small", "", "small", "small"},
  };
  for (const auto& c : cases) {
    configure("localWhisper", c.configured);
    auto engine = whisper(c.on_disk, c.loaded);
    ASSERT_TRUE(validate_transcription_model_ready(h_.app())) << c.name;
    EXPECT_EQ(engine->get_current_model(), c.after_validation) << c.name;
    auto selected = get_or_init_transcription_engine(h_.app());
    ASSERT_TRUE(selected) << c.name << ": " << selected.error();
    EXPECT_EQ(selected->kind(), TranscriptionEngine::Kind::Whisper);
    EXPECT_EQ(engine->get_current_model(), c.after_selection) << c.name;
    // Without this the "medium" file of the first case would still be there for the second, which
    // needs it missing.
    std::filesystem::remove_all(h_.data_dir() / "models");
  }
}

TEST_F(EngineSelection, SelectionWithNothingLoadedFallsBackLikeValidation) {
  configure("localWhisper", "medium");
  // Validation is not called here, so selection itself has to load the fallback.
  auto engine = whisper({"small"}, std::nullopt);
  auto selected = get_or_init_transcription_engine(h_.app());
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(engine->get_current_model(), "small");

  std::filesystem::remove_all(h_.data_dir() / "models");
  // A new engine is needed as well as an empty folder: the previous one still has "small" loaded,
  // and a loaded model is enough for selection.
  whisper({}, std::nullopt);
  ASSERT_FALSE(get_or_init_transcription_engine(h_.app()));
  EXPECT_EQ(get_or_init_transcription_engine(h_.app()).error(), "Model 'medium' is not downloaded. Please download it first from the settings.");
  // The message depends on the catalogue: "medium" is a known name that is merely not downloaded,
  // while "huge-v9" is unknown and is reported as unsupported.
  configure("localWhisper", "huge-v9");
  EXPECT_EQ(get_or_init_transcription_engine(h_.app()).error(),
            "Model 'huge-v9' is not supported and no other models are available. Please download a model from the settings.");
  EXPECT_EQ(validate_transcription_model_ready(h_.app()).error(), "No Whisper models are available. Please download a model to enable transcription.");
}

// Without a running secret service the stored choice is still read (the local engines need no
// key): selection and validation load the stored model instead of falling back to the default.
TEST_F(EngineSelection, TheStoredChoiceIsReadWithoutTheSecretStore) {
  h_.use_memory_secrets()->set_unavailable("Could not read from the system keyring: the service is not running");
  configure("localWhisper", "medium");
  // With "small" on disk too, a fallback would have something else to load, so ending on "medium"
  // shows that the stored name was used.
  auto engine = whisper({"small", "medium"}, std::nullopt);
  ASSERT_TRUE(validate_transcription_model_ready(h_.app()));
  auto selected = get_or_init_transcription_engine(h_.app());
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->kind(), TranscriptionEngine::Kind::Whisper);
  EXPECT_EQ(engine->get_current_model(), "medium");
}

TEST_F(EngineSelection, ProvidersWithoutALocalEngine) {
  configure("deepgram", "nova-2");
  EXPECT_EQ(validate_transcription_model_ready(h_.app()).error(),
            "Provider 'deepgram' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.");
  // With nothing loaded, selection has to consult the stored provider and refuses "deepgram"; the
  // same row is accepted below once "small" is loaded.
  whisper({"small"}, std::nullopt);
  EXPECT_EQ(get_or_init_transcription_engine(h_.app()).error(),
            "Cannot initialize Whisper engine: Config uses 'deepgram' provider. This is a bug in the transcription task initialization.");
  whisper({"small"}, "small");
  EXPECT_TRUE(get_or_init_transcription_engine(h_.app())) << "a loaded model is used whatever the provider";
  // Only the capital L differs, and "small" is still loaded, so the name alone causes the refusal.
  configure("LocalWhisper", "small");
  EXPECT_FALSE(validate_transcription_model_ready(h_.app())) << "provider names are exact";
}

TEST_F(EngineSelection, ParakeetPrefersInt8AndSelectionLoadsNothing) {
  // Without a database the settings read fails: provider "parakeet", as with no row. Validation
  // makes the engine, over an empty models folder.
  EXPECT_EQ(validate_transcription_model_ready(h_.app()).error(),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
  // The engine is put in the slot even though validation then fails for want of a model.
  EXPECT_TRUE(pe::engine_slot(h_.app()).get());
  auto parakeet = std::make_shared<ScriptedParakeet>();
  auto model = [](const char* name, pe::QuantizationType quantization) {
    return pe::ModelInfo{.name = name, .path = {}, .size_mb = 0, .quantization = quantization, .speed = {}, .status = pe::ModelStatus::available(),
                         .description = {}};
  };
  // FP32 stands first, so choosing int8 shows a preference by quantization and not by list order.
  parakeet->models = {model("parakeet-fp32", pe::QuantizationType::FP32), model("parakeet-int8", pe::QuantizationType::Int8)};
  pe::engine_slot(h_.app()).set(parakeet);
  // Models are available but none is loaded; selection reports that and leaves the loading to
  // validation.
  EXPECT_EQ(get_or_init_transcription_engine(h_.app()).error(),
            "Parakeet engine initialized but no model loaded. This should not happen after validation.");
  ASSERT_TRUE(validate_transcription_model_ready(h_.app()));
  EXPECT_EQ(parakeet->current, "parakeet-int8");
  // Forgetting the current model makes validation choose again, and pop_back takes away the int8
  // entry, which leaves FP32 as the only choice.
  parakeet->current.reset();
  parakeet->models.pop_back();
  ASSERT_TRUE(validate_transcription_model_ready(h_.app()));
  EXPECT_EQ(parakeet->current, "parakeet-fp32");
  auto selected = get_or_init_transcription_engine(h_.app());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->label(), "Parakeet (direct)");
}

TEST_F(EngineSelection, TolmarModelNames) {
  // An empty name and the bare "tolmar" both become "tolmar-v5-tiny"; a full name such as
  // "tolmar-v6" passes through unchanged.
  for (auto [configured, want] : {std::pair{"", "tolmar-v5-tiny"}, {"tolmar", "tolmar-v5-tiny"}, {"tolmar-v6", "tolmar-v6"}}) {
    auto paths = tolmar_paths(h_.app(), configured);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->second, want);
    EXPECT_EQ(paths->first, *h_.app().app_data_dir() / "models");
  }
  configure("tolmar", "");
  // No model files were written for this provider, so validation fails; only the fixed start of
  // the message is compared.
  EXPECT_TRUE(validate_transcription_model_ready(h_.app()).error().starts_with("tolmar speech recognition is not ready: "));
}

}  // namespace
}  // namespace app_lib::audio::transcription::engine
