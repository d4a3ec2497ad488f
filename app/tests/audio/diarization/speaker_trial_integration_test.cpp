// The speaker models' trial on the real trial program (a child per trial) with the real sherpa-onnx
// and ONNX Runtime: every value each metadata range accepts, at both its ends, is run through the
// library without ending its child; the models that pass the metadata check but not their graph
// or the library are refused by name and removed; verdicts are kept until a file changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/diarization/diarization_job_fixture.h"
#include "audio/diarization/job.h"
#include "audio/diarization/voiceprint.h"
#include "audio/diarization/models.h"
#include "audio/diarization/speaker_trial.h"
#include "engines/speaker_model_check.h"
#include "engines/speaker_program.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/synthetic_speaker_models.h"

namespace app_lib::audio::diarization_test {
namespace {

namespace check = brisel_core::engines::speaker_model_check;
using brisel_core::test_support::SpeakerModels;
using brisel_core::test_support::SpeakerModelVariant;

// A models folder holding this pair under the names the program gives them.
struct Folder {
  fs::path root;
  fs::path segmentation = root / diarization::kSegmentationFolder / "model.onnx";
  fs::path embedding = root / diarization::kEmbeddingModelFile;

  Folder(fs::path at, const SpeakerModels& models) : root(std::move(at)) {
    fs::create_directories(segmentation.parent_path());
    fs::copy_file(models.segmentation, segmentation, fs::copy_options::overwrite_existing);
    fs::copy_file(models.embedding, embedding, fs::copy_options::overwrite_existing);
  }

  // The pair through `trial`, handed over open as the program hands it.
  std::expected<std::size_t, diarization::TrialRefusal> tried_by(const diarization::SpeakerTrial& trial) const {
    auto s = diarization::ModelFile::open(segmentation);
    auto e = diarization::ModelFile::open(embedding);
    if (!s || !e) return std::unexpected(diarization::TrialRefusal{std::nullopt, "cannot open the models"});
    return trial(root, **s, **e);
  }
};

// Whether a refusal is the child's end rather than a verdict it gave.
bool child_ended(const diarization::TrialRefusal& refusal) {
  return refusal.reason.starts_with("it ended the trial") || refusal.reason.starts_with("it ran past");
}

// Each bound of each range the metadata check allows, one at a time, on a model whose graph is
// built to that shape: the library computes with every one of them (a separation over more than
// one window, an embedding) in the trial's child, and each either passes or is refused with the
// library's or the trial's words; none ends the child. Before the check followed the library, the
// powerset of three speakers at once ended it.
TEST(SpeakerModelTrial, EveryAcceptedExtremeOfEveryRangeCompletesOrIsRefusedWithAText) {
  test_support::CommandHarness h;
  struct Case {
    const char* name;
    bool segmentation;  // which of the pair the case is about
    SpeakerModelVariant variant;
  };
  const std::vector<Case> cases = {
      {"window 1 s", true, {"window-low", 192, {"+window_size=16000"}}},
      {"window 60 s", true, {"window-high", 192, {"+window_size=960000"}}},
      {"receptive field 1", true, {"field-low", 192, {"+receptive_field_size=1"}}},
      {"receptive field the window", true, {"field-high", 192, {"+receptive_field_size=160000"}}},
      {"shift 1", true, {"shift-low", 192, {"+receptive_field_shift=1"}}},
      {"shift the window", true, {"shift-high", 192, {"+receptive_field_shift=160000"}}},
      {"one speaker", true, {"speakers-low", 192, {"+num_speakers=1", "+powerset_max_classes=1"}}},
      {"eight speakers", true, {"speakers-high", 192, {"+num_speakers=8"}}},
      {"one at once", true, {"at-once-low", 192, {"+powerset_max_classes=1"}}},
      {"two at once", true, {"at-once-high", 192, {"+powerset_max_classes=2"}}},
      {"width 1", false, {"width-low", 1, {}}},
      {"width 8192", false, {"width-high", 8192, {}}},
      {"features 3", false, {"features-low", 192, {"+feat_dim=3"}}},
      {"features 1024", false, {"features-high", 192, {"+feat_dim=1024"}}},
      {"frame 1 ms", false, {"frame-low", 192, {"window_size_ms=1", "window_stride_ms=1"}}},
      {"frame 1000 ms", false, {"frame-high", 192, {"window_size_ms=1000"}}},
      {"stride 1 ms", false, {"stride-low", 192, {"window_stride_ms=1"}}},
      {"stride the frame", false, {"stride-high", 192, {"window_stride_ms=25"}}},
      {"features normalised", false, {"normalised", 192, {"feature_normalize_type=per_feature"}}},
  };
  std::vector<SpeakerModelVariant> variants = {{"defaults", 192, {}}};
  for (const auto& c : cases) variants.push_back(c.variant);
  auto written = brisel_core::test_support::write_synthetic_speaker_model_variants(h.root() / "variants", variants);
  ASSERT_TRUE(written) << written.error();
  const SpeakerModels defaults = written->front();

  const auto trial = diarization::speaker_model_trial();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const SpeakerModels& variant = (*written)[i + 1];
    const Folder folder(h.root() / "cases" / c.variant.name, {c.segmentation ? variant.segmentation : defaults.segmentation,
                                                              c.segmentation ? defaults.embedding : variant.embedding});
    // An accepted extreme: the first gate lets it through.
    const auto accepted = c.segmentation ? check::check_segmentation_model(folder.segmentation) : check::check_embedding_model(folder.embedding);
    ASSERT_TRUE(accepted) << accepted.error();
    const auto tried = folder.tried_by(trial);
    if (tried) {
      EXPECT_EQ(*tried, static_cast<std::size_t>(c.segmentation ? 192 : c.variant.dimension));
    } else {
      EXPECT_FALSE(child_ended(tried.error())) << tried.error().reason;
      EXPECT_FALSE(tried.error().reason.empty());
    }
  }
}

// Models that pass the metadata check as it was, but end the process, corrupt its heap or make
// our own code read past a buffer once the library computes with them: a bogus feature
// normalisation, a window, field and shift the graph does not follow (its input length free), an
// output_dim its graph does not give (the width free), three or four speakers at once (the class
// axis free). Through a separation of a two-channel meeting and an enrolment, each is refused by
// name and removed, and no embedding is stored; the untouched pair then separates and keeps its
// voices.
TEST_F(DiarizationJob, ModelsTheLibraryCannotRunAreRefusedByTheirTrialBeforeAnyUse) {
  diarization::job_seams().engines = diarization::sherpa_engines();
  std::ofstream(h.data_dir() / "app_preferences.json", std::ios::trunc) << json({{"remember_voices", true}}).dump();
  struct Case {
    SpeakerModelVariant variant;
    bool segmentation;
  };
  const std::vector<Case> cases = {
      {{"normalise-bogus", 192, {"feature_normalize_type=bogus"}}, false},
      {{"normalise-all", 192, {"feature_normalize_type=all_features"}}, false},
      {{"window-shift-8000", 192, {"window_size=16000", "receptive_field_size=1", "receptive_field_shift=8000", "+free_input_length"}}, true},
      {{"window-shift-16000", 192, {"window_size=16000", "receptive_field_size=1", "receptive_field_shift=16000", "+free_input_length"}}, true},
      {{"states-8192-gives-192", 192, {"output_dim=8192", "+free_width"}}, false},
      {{"states-192-gives-4", 4, {"output_dim=192", "+free_width"}}, false},
      {{"three-at-once", 192, {"num_speakers=3", "powerset_max_classes=3", "num_classes=8", "+free_classes"}}, true},
      {{"four-at-once", 192, {"num_speakers=4", "powerset_max_classes=4", "num_classes=16", "+free_classes"}}, true},
  };
  std::vector<SpeakerModelVariant> variants = {{"defaults", 192, {}}};
  for (const auto& c : cases) variants.push_back(c.variant);
  auto written = brisel_core::test_support::write_synthetic_speaker_model_variants(h.root() / "variants", variants);
  ASSERT_TRUE(written) << written.error();
  const SpeakerModels defaults = written->front();
  const fs::path folder = h.data_dir() / "models" / "diarization";
  sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('bob', 'Bob', '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.variant.name);
    const SpeakerModels& variant = (*written)[i + 1];
    fs::remove_all(folder);
    const Folder models(folder, {c.segmentation ? variant.segmentation : defaults.segmentation, c.segmentation ? defaults.embedding : variant.embedding});
    const fs::path lying = c.segmentation ? models.segmentation : models.embedding;
    const std::string meeting = c.variant.name;
    add_meeting(meeting, std::string("zoom"));
    add_source_files(meeting);
    add_line(meeting, meeting + "-l", 0.5, 8, std::string("bob"));

    run_job(meeting);
    const auto errors = events("diarization-error");
    ASSERT_FALSE(errors.empty());
    const std::string error = errors.back()["error"];
    EXPECT_TRUE(error.starts_with(fmt::format("The speaker {} model {} was refused: ", c.segmentation ? "segmentation" : "embedding", lying.string())))
        << error;
    EXPECT_EQ(status(meeting), "failed");
    EXPECT_FALSE(fs::exists(lying));

    // The enrolment fetches the model again from a host that serves the same file, and refuses it.
    fs::copy_file(c.segmentation ? variant.segmentation : variant.embedding, lying);
    auto enrolled = audio::voiceprint::enroll_speaker(h.app(), meeting, "bob");
    ASSERT_FALSE(enrolled);
    EXPECT_NE(enrolled.error().find("was refused"), std::string::npos) << enrolled.error();
    EXPECT_FALSE(fs::exists(lying));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0);
  }

  fs::remove_all(folder);
  const Folder models(folder, defaults);
  add_meeting("control", std::string("zoom"));
  add_source_files("control");
  add_line("control", "control-l", 0.5, 8);
  run_job("control");
  EXPECT_EQ(status("control"), "completed") << events("diarization-error").back().dump();
  EXPECT_GT(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0);
}

// The verdict of a pair that passed is kept beside it: the next use starts no child, and a file
// changed on disk (even to the same bytes) is tried again. A child that runs past its time, or
// has too little memory to load its libraries, refuses no model (a loaded or starved computer is
// not the model's fault): nothing is kept, and the next use tries again. Before, both refused the
// model they tried, and an honest model was fetched again at every separation.
TEST(SpeakerModelTrial, VerdictsHoldUntilAFileChangesAndAChildAtItsLimitRefusesNothing) {
  test_support::CommandHarness h;
  fs::create_directories(h.root() / "models");
  auto written = brisel_core::test_support::write_synthetic_speaker_models(h.root() / "models");
  ASSERT_TRUE(written) << written.error();
  const Folder folder(h.root() / "folder", *written);
  test_support::LogCapture log;
  const auto trial = diarization::speaker_model_trial();
  auto tries = [&] { return log.count_starting("Trying the speaker "); };

  ASSERT_EQ(folder.tried_by(trial), 192u);
  EXPECT_EQ(tries(), 2u);
  EXPECT_TRUE(fs::exists(folder.root / diarization::kTrialVerdictsFile));
  ASSERT_EQ(folder.tried_by(trial), 192u);
  EXPECT_EQ(tries(), 2u) << "a kept verdict starts no child";
  fs::last_write_time(folder.segmentation, fs::last_write_time(folder.segmentation) + std::chrono::seconds(1));
  ASSERT_EQ(folder.tried_by(trial), 192u);
  EXPECT_EQ(tries(), 3u) << "the changed segmentation model alone is tried again";

  for (const auto& limits : {diarization::TrialLimits{.time = std::chrono::milliseconds(1)}, diarization::TrialLimits{.memory_mib = 16}}) {
    if (limits.memory_mib == 16 && !brisel_core::engines::speaker_program::kBoundsItsMemory) continue;
    const Folder fresh(h.root() / ("limited-" + std::to_string(limits.memory_mib)), *written);
    const auto ended = fresh.tried_by(diarization::speaker_model_trial(limits));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().model, std::nullopt) << ended.error().reason;
    EXPECT_FALSE(ended.error().reason.empty());
    EXPECT_FALSE(fs::exists(fresh.root / diarization::kTrialVerdictsFile));
  }
  const auto missing = folder.tried_by(diarization::speaker_model_trial({.program = h.root() / "no-such-program"}));
  EXPECT_EQ(missing, 192u) << "kept verdicts need no program";
  fs::last_write_time(folder.embedding, fs::last_write_time(folder.embedding) + std::chrono::seconds(1));
  const auto unproven = folder.tried_by(diarization::speaker_model_trial({.program = h.root() / "no-such-program"}));
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().model, std::nullopt) << "a trial that cannot run refuses no model";
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
