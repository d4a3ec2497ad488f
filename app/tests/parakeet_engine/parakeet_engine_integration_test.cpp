// The Parakeet engine on a temporary models folder: the real catalogue's scan over sparse files of
// the real sizes, deletion, and loading, unloading and transcription of tiny models on the real
// ONNX Runtime.

#include "parakeet_engine/parakeet_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child_outcome.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/model_files.h"
#include "support/onnx_bytes.h"
#include "tiny_models.h"

namespace {
namespace parakeet_engine_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::parakeet_engine::parakeet_engine;
using app_lib::test_support::LogCapture;
using app_lib::test_support::scratch_folder;
using app_lib::test_support::write_model_file;
using brisel_core::test_support::ParakeetWaveform;
namespace tiny = app_lib::test_support::parakeet_tiny;

// Drives the engine through its public calls, with a fresh scratch folder for each test.
// discover_models scans the disk and fills the engine's table of statuses, and load_model and
// delete_model answer from that table, so a test that changes files must scan again unless the
// stale view is what it checks. The ParakeetCatalogue fixture swaps the graph check for one that
// accepts everything, which leaves file sizes to decide a status. ParakeetRecognition copies small
// runnable models into place, gives the engine rows that describe them and keeps the engine's own
// graph check. Results are read from return values and from captured log lines, which also show
// what the calls do not return, such as a skipped reload.
constexpr auto kV3 = "parakeet-tdt-0.6b-v3-int8";
constexpr auto kV2 = "parakeet-tdt-0.6b-v2-int8";

// Writes every artifact of the catalogue row at its exact size, `delta` bytes off for file `off`.
void write_model(const fs::path& models, const ModelSpec& spec, std::size_t off = SIZE_MAX, std::int64_t delta = 0) {
  // The size is worked out as a signed number so that a negative delta takes bytes away: 9384 with
  // a delta of -1 gives 9383. With `off` left at SIZE_MAX no index matches, so each file gets its
  // exact size.
  for (std::size_t i = 0; i < spec.artifacts.size(); ++i) {
    const auto size = static_cast<std::uint64_t>(static_cast<std::int64_t>(spec.artifacts[i].size) + (i == off ? delta : 0));
    write_model_file(models / spec.name / spec.artifacts[i].name, size, "");
  }
}

// Throws instead of returning a fallback, so a mistyped name ends the test rather than testing
// another row. The reference points into what catalogue() returns and is good for as long as that
// lives.
const ModelSpec& row(const char* name) {
  for (const auto& spec : catalogue()) {
    if (spec.name == name) return spec;
  }
  throw std::logic_error("no such row");
}

// Returns a reference into `models`, so a caller that passes a temporary list must use the answer
// within the same full expression, as the EXPECT_EQ calls here do.
const ModelStatus& status_of(const std::vector<ModelInfo>& models, const std::string& name) {
  for (const auto& m : models) {
    if (m.name == name) return m.status;
  }
  throw std::logic_error("no such model");
}

class ParakeetCatalogue : public testing::Test {
 protected:
  fs::path base = scratch_folder("parakeet-catalogue");
  // Built from `base`, so it must stay declared after it: members are initialised in the order of
  // declaration. The engine is given `base` and adds the "parakeet" part itself.
  fs::path models = base / "parakeet";
  LogCapture logs{"info"};

  // The files these tests write have the catalogue's sizes, not its graphs: the sizes are what
  // they look at.
  static EngineOptions sizes_only() {
    EngineOptions options;
    // Reports success for any folder. Files that merely have the right length hold no graph, so a
    // real check would call them corrupted and hide the result of the size comparison.
    options.check_graphs = [](const fs::path&, bool) -> std::expected<void, std::string> { return {}; };
    return options;
  }
  // Makes a new engine at each call, with an empty table and no reserved downloads. A test that
  // needs state to carry over from one call to the next must keep the pointer.
  std::shared_ptr<ParakeetEngine> engine(EngineOptions options = sizes_only()) {
    return ParakeetEngine::new_with_models_dir(base, std::move(options)).value();
  }
  // Counts by the start of the line, so it catches a warning about either model, including one a
  // test did not expect.
  std::size_t corrupted_warnings() const { return logs.count_starting("Model directory "); }
};

TEST_F(ParakeetCatalogue, AnEmptyFolderListsBothModelsMissing) {
  auto e = engine();
  EXPECT_TRUE(fs::is_directory(models)) << "the engine makes its folder";
  EXPECT_EQ(e->models_dir(), models);
  auto found = e->discover_models();
  ASSERT_TRUE(found);
  // An assertion and not an expectation: the lines below index the list, so the test has to stop
  // here if it is shorter.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, kV3);
  EXPECT_EQ((*found)[0].path, models / kV3);
  EXPECT_EQ((*found)[1].name, kV2);
  for (const auto& m : *found) EXPECT_EQ(m.status, ModelStatus::missing()) << m.name;
  // The table holds both entries: loading names the status, not an unknown model.
  EXPECT_EQ(e->load_model(kV2), std::unexpected(std::string("Parakeet model parakeet-tdt-0.6b-v2-int8 is not downloaded")));
}

// The files of both rows come from a public model hub at one fixed revision (a commit), never
// from a branch that moves: the catalogue's exact sizes hold only for the files of that revision.
TEST_F(ParakeetCatalogue, EveryRowsFilesComeFromAFixedRevision) {
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.name);
    // The row's name loses its "-int8" ending before "-onnx" is added: parakeet-tdt-0.6b-v3-int8
    // becomes parakeet-tdt-0.6b-v3-onnx in the expected prefix.
    const std::string prefix = "https://huggingface.co/istupakov/" + row.name.substr(0, row.name.size() - std::string("-int8").size()) + "-onnx/resolve/";
    ASSERT_TRUE(row.base_url.starts_with(prefix)) << row.base_url;
    // Takes everything after the prefix, which the assertion above has shown to be there. A
    // trailing slash or a further path part would therefore fail the length check.
    const std::string revision = row.base_url.substr(prefix.size());
    // A full SHA-1 commit id is 40 lower-case hexadecimal digits. A branch name such as "main"
    // fails on length, and the digit check below catches a 40-character name with other letters.
    EXPECT_EQ(revision.size(), 40u) << revision;
    EXPECT_TRUE(std::all_of(revision.begin(), revision.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) << revision;
  }
}

TEST_F(ParakeetCatalogue, OnlyExactSizesMakeAModelAvailable) {
  struct Case {
    const char* model;
    std::size_t file;  // SIZE_MAX: none off
    std::int64_t delta;
    ModelStatus status;
    std::string warning;
  };
  // A corrupted status carries the bytes found and the bytes expected, both summed over the
  // model's files, while the warning gives the sizes of the one file that is off. One extra byte
  // in the encoder makes 670,619,707 against 670,619,706; one byte short in the vocabulary makes
  // 661,331,447 against 661,331,448.
  const Case cases[] = {
      {kV3, SIZE_MAX, 0, ModelStatus::available(), ""},
      {kV3, 0, 1, ModelStatus::corrupted(670'619'707, 670'619'706),
       "Model directory parakeet-tdt-0.6b-v3-int8 appears corrupted: encoder-model.int8.onnx has 652184000 bytes, expected exactly 652183999 bytes"},
      {kV2, 3, -1, ModelStatus::corrupted(661'331'447, 661'331'448),
       "Model directory parakeet-tdt-0.6b-v2-int8 appears corrupted: vocab.txt has 9383 bytes, expected exactly 9384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.delta));
    // Clears what the case before wrote, so the other model is missing in each case and adds no
    // warning of its own.
    fs::remove_all(models);
    write_model(models, row(c.model), c.file, c.delta);
    // The log capture is shared by the cases of this test, so the check below compares the growth
    // since this point and not the total.
    const std::size_t before = corrupted_warnings();
    auto found = engine()->discover_models();
    ASSERT_TRUE(found);
    EXPECT_EQ(status_of(*found, c.model), c.status);
    EXPECT_EQ(corrupted_warnings() - before, c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.count(c.warning), 1u);
    }
  }
}

TEST_F(ParakeetCatalogue, IncompleteFoldersAreCorruptedByTheFilesPresent) {
  write_model_file(models / kV3 / "vocab.txt", 93'939, "");
  // An ofstream creates no folders, so the models folder has to exist before the next line puts a
  // plain file where a model's folder would be.
  fs::create_directories(models);
  std::ofstream(models / kV2) << "a file where a folder belongs";
  auto found = engine()->discover_models();
  ASSERT_TRUE(found);
  // The bytes present still count: the vocabulary alone gives 93,939 of the expected total. The
  // warning names the encoder, the first file of the row, and carries the system's reason for not
  // reading it.
  EXPECT_EQ(status_of(*found, kV3), ModelStatus::corrupted(93'939, 670'619'706));
  EXPECT_EQ(logs.count("Model directory parakeet-tdt-0.6b-v3-int8 appears corrupted: Failed to read encoder-model.int8.onnx metadata: No such "
                       "file or directory"),
            1u);
  // A plain file at the model's path reads as corrupted with no bytes present, not as missing, so
  // the path is known to be occupied.
  EXPECT_EQ(status_of(*found, kV2), ModelStatus::corrupted(0, 661'331'448));
}

TEST_F(ParakeetCatalogue, ARunningDownloadShowsAsDownloading) {
  write_model_file(models / kV3 / "vocab.txt", 10, "");  // incomplete: no warning while it downloads
  auto e = engine();
  // The reservation hands back the download's own object, which release_active_download takes
  // again below. A second reservation for the same model fails while the first one stands.
  auto reserved = e->reserve_active_download(kV3);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(e->reserve_active_download(kV3).error(), "Download already in progress for model: parakeet-tdt-0.6b-v3-int8");
  auto found = e->discover_models();
  EXPECT_EQ(status_of(*found, kV3), ModelStatus::downloading(0));
  EXPECT_EQ(status_of(*found, kV2), ModelStatus::missing());
  EXPECT_EQ(corrupted_warnings(), 0u);
  EXPECT_EQ(e->load_model(kV3), std::unexpected(std::string("Parakeet model parakeet-tdt-0.6b-v3-int8 is currently downloading")));

  e->release_active_download(kV3, *reserved);
  // Once the reservation is released the same ten bytes are judged as ordinary files, so the
  // status turns from downloading to corrupted.
  EXPECT_EQ(status_of(*e->discover_models(), kV3), ModelStatus::corrupted(10, 670'619'706));
}

// A scan reads the disk while downloads can register or finish, so its findings may be out of date
// when it ends. The hook changes the registration at exactly that moment, and the returned list
// must show the state after the change.
TEST_F(ParakeetCatalogue, ADownloadThatStartsOrEndsDuringAScanIsSeen) {
  std::shared_ptr<ParakeetEngine> e;
  std::shared_ptr<ActiveDownload> download;
  int scans = 0;
  std::function<void()> during;  // what happens during the first scan of a discovery
  EngineOptions options = sizes_only();
  options.after_folder_scan = [&] {
    // Acts on the first scan alone. The repeated scan must find the registrations settled; a
    // second reservation there would fail, and its value() would throw.
    if (++scans == 1 && during) during();
  };
  e = engine(std::move(options));

  during = [&] { download = e->reserve_active_download(kV2).value(); };
  auto started = e->discover_models();
  EXPECT_EQ(scans, 2) << "the scan that overlapped the registration ran again";
  EXPECT_EQ(status_of(*started, kV2), ModelStatus::downloading(0));

  // The complete files are written while the download is still registered, so the release during
  // the next scan is the single event that can turn the status to available.
  write_model(models, row(kV2));
  // Restarts the count so that the hook fires again on the first scan of the second discovery.
  scans = 0;
  during = [&] { e->release_active_download(kV2, download); };
  auto ended = e->discover_models();
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(status_of(*ended, kV2), ModelStatus::available());
}

TEST_F(ParakeetCatalogue, DeletesOnlyAvailableOrCorruptedModels) {
  auto e = engine();
  // Nothing has been scanned yet, so the table is empty and the model is not found. After a scan
  // the same request is refused by status instead, as the second deletion of this model below
  // shows.
  EXPECT_EQ(e->delete_model(kV3), std::unexpected(std::string("Parakeet model 'parakeet-tdt-0.6b-v3-int8' not found")));

  write_model(models, row(kV3));
  write_model_file(models / kV2 / "vocab.txt", 5, "");
  // Reserved before the scan, so that the table records this model as downloading and not as
  // corrupted by its five bytes.
  auto download = e->reserve_active_download(kV2).value();
  e->discover_models();
  EXPECT_EQ(e->delete_model(kV2), std::unexpected(std::string("Can only delete corrupted or available Parakeet models. Model "
                                                              "'parakeet-tdt-0.6b-v2-int8' has status: Downloading { progress: 0 }")));
  EXPECT_TRUE(fs::exists(models / kV2));

  EXPECT_EQ(e->delete_model(kV3), std::string("Successfully deleted Parakeet model 'parakeet-tdt-0.6b-v3-int8'"));
  EXPECT_FALSE(fs::exists(models / kV3));
  // Deletion leaves the entry in the table and marks it missing, so the refusal names a status
  // even though no scan ran in between.
  EXPECT_EQ(e->delete_model(kV3), std::unexpected(std::string("Can only delete corrupted or available Parakeet models. Model "
                                                              "'parakeet-tdt-0.6b-v3-int8' has status: Missing")));

  // A folder that vanished after the scan: nothing to remove, and the entry reads Missing.
  e->release_active_download(kV2, download);
  // This scan turns the entry from downloading to corrupted, which may be deleted. The folder is
  // then removed behind the engine's back, so the table still says corrupted when delete_model
  // runs.
  e->discover_models();
  fs::remove_all(models / kV2);
  EXPECT_EQ(e->delete_model(kV2), std::string("Successfully deleted Parakeet model 'parakeet-tdt-0.6b-v2-int8'"));
  EXPECT_EQ(logs.count("Directory '" + (models / kV2).string() + "' does not exist, nothing to delete"), 1u);
  EXPECT_EQ(e->load_model(kV2), std::unexpected(std::string("Parakeet model parakeet-tdt-0.6b-v2-int8 is not downloaded")));
}

TEST_F(ParakeetCatalogue, WithoutABaseFolderTheUserDataFolderIsUsed) {
  const char* before = std::getenv("XDG_DATA_HOME");
  // Copies the value, since setenv may invalidate the text that getenv returned. After that
  // `before` serves only to tell a variable that was unset from one that was empty.
  const std::string saved = before ? before : "";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  auto e = ParakeetEngine::new_with_models_dir(std::nullopt);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // changed variable to later tests in this process.
  before ? ::setenv("XDG_DATA_HOME", saved.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->models_dir(), base / "Brisel" / "models" / "parakeet");
  EXPECT_TRUE(fs::is_directory((*e)->models_dir()));
  EXPECT_EQ(logs.count("ParakeetEngine using models directory: " + (base / "Brisel" / "models" / "parakeet").string()), 1u);

  // A base folder that cannot hold the models folder ends construction with the system's reason.
  std::ofstream(base / "file") << "x";
  // The engine cannot make a folder beneath a plain file, so the system's error text for that
  // comes back as the error of construction.
  EXPECT_EQ(ParakeetEngine::new_with_models_dir(base / "file").error(), "Not a directory");
}

// Loading and transcription with tiny models: "tiny-int8" and "other-int8" (int8 graphs),
// "tiny-fp32" (plain graphs).
class ParakeetRecognition : public testing::Test {
 protected:
  // Written once for the suite and then copied for each test, so tests can damage their own copies
  // without touching the templates or paying for the graphs again.
  static inline fs::path templates_;

  static void SetUpTestSuite() {
    templates_ = scratch_folder("parakeet-templates");
    auto written = brisel_core::test_support::write_parakeet_graphs({tiny::graphs(templates_ / "int8"), tiny::graphs(templates_ / "plain", true)});
    ASSERT_TRUE(written) << written.error();
    brisel_core::test_support::write_parakeet_vocab(templates_ / "int8", tiny::kVocabulary);
    brisel_core::test_support::write_parakeet_vocab(templates_ / "plain", tiny::kVocabulary);
  }

  fs::path base = scratch_folder("parakeet-recognition");
  fs::path models = base / "parakeet";
  LogCapture logs{"info,app_lib::parakeet_engine=debug"};
  std::shared_ptr<ParakeetEngine> engine;

  void SetUp() override {
    std::vector<ModelSpec> rows;
    for (auto [name, kind] : {std::pair{"tiny-int8", QuantizationType::Int8}, {"other-int8", QuantizationType::Int8}, {"tiny-fp32", QuantizationType::FP32}}) {
      // The recursive copy creates the target folder but not its parents, so the models folder
      // must be there first.
      fs::create_directories(models);
      fs::copy(templates_ / (kind == QuantizationType::Int8 ? "int8" : "plain"), models / name, fs::copy_options::recursive);
      // The row takes its sizes from the copied files, so it has to be made after the copy.
      rows.push_back(tiny::spec_of(name, models / name, kind));
    }
    // Options not named here keep their defaults, so these tests run with the engine's own graph
    // check, unlike the catalogue tests.
    engine = ParakeetEngine::new_with_models_dir(base, EngineOptions{.catalogue = rows}).value();
  }

  ParakeetWaveform wave(std::size_t frames) const { return ParakeetWaveform(tiny::graphs(models), frames, tiny::kBlank); }
};

TEST_F(ParakeetRecognition, LoadsOnlyWhatTheLastScanFoundAvailable) {
  EXPECT_EQ(engine->load_model("tiny-int8"), std::unexpected(std::string("Model tiny-int8 not found"))) << "no scan yet";
  // Cut after the rows were made, so the row still expects the full vocabulary and the scan finds
  // the model corrupted.
  fs::resize_file(models / "other-int8" / "vocab.txt", 3);
  engine->discover_models();
  EXPECT_EQ(engine->load_model("other-int8"), std::unexpected(std::string("Parakeet model other-int8 is corrupted and cannot be loaded")));

  ASSERT_TRUE(engine->load_model("tiny-int8"));
  // Loading the current model again succeeds without doing the work: the counts below show one
  // load, one skip and no unload.
  ASSERT_TRUE(engine->load_model("tiny-int8"));
  EXPECT_EQ(logs.count("Loading Parakeet model: tiny-int8"), 1u);
  EXPECT_EQ(logs.count("Parakeet model tiny-int8 is already loaded, skipping reload"), 1u);
  EXPECT_EQ(logs.count("Successfully loaded Parakeet model: tiny-int8 (Int8 quantized)"), 1u);
  EXPECT_EQ(logs.count("Parakeet model unloaded"), 0u);
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), "tiny-int8");

  ASSERT_TRUE(engine->load_model("tiny-fp32"));
  EXPECT_EQ(logs.count("Unloading current Parakeet model 'tiny-int8' before loading 'tiny-fp32'"), 1u);
  EXPECT_EQ(logs.count("Successfully loaded Parakeet model: tiny-fp32 (FP32)"), 1u);
  EXPECT_EQ(engine->get_current_model(), "tiny-fp32");
}

// Whole files that are valid graphs, but of another part of the model (or missing what the
// recognition reads), read as corrupted at every scan, not as available.
TEST_F(ParakeetRecognition, GraphsOfTheWrongKindReadAsCorrupted) {
  struct Case {
    const char* name;
    const char* file;
    const char* taken_from;
  };
  const Case cases[] = {{"joint-as-encoder", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"},
                        {"features-as-joint", "decoder_joint-model.int8.onnx", "nemo128.onnx"},
                        {"encoder-as-features", "nemo128.onnx", "encoder-model.int8.onnx"}};
  std::vector<ModelSpec> rows;
  for (const auto& c : cases) {
    const fs::path folder = models / c.name;
    fs::copy(models / "tiny-int8", folder, fs::copy_options::recursive);
    // The swap comes before the row is made, so the row's sizes match the swapped files. The size
    // comparison passes and the graph check alone can find the fault.
    fs::copy_file(models / "tiny-int8" / c.taken_from, folder / c.file, fs::copy_options::overwrite_existing);
    rows.push_back(tiny::spec_of(c.name, folder, QuantizationType::Int8));
  }
  // An untouched model as the control: it must not read as corrupted, so a check that rejects
  // everything fails this test too.
  rows.push_back(tiny::spec_of("tiny-int8", models / "tiny-int8", QuantizationType::Int8));
  auto checked = ParakeetEngine::new_with_models_dir(base, EngineOptions{.catalogue = rows}).value();
  auto found = checked->discover_models();
  ASSERT_TRUE(found);
  for (const auto& model : *found) {
    SCOPED_TRACE(model.name);
    EXPECT_EQ(model.status.is(ModelStatus::Kind::Corrupted), model.name != "tiny-int8") << model.status.debug();
    if (model.name != "tiny-int8") {
      EXPECT_EQ(logs.count_starting("Model directory " + model.name + " appears corrupted: Failed to load Parakeet model " + model.name), 1u);
      EXPECT_EQ(checked->load_model(model.name), std::unexpected("Parakeet model " + model.name + " is corrupted and cannot be loaded"));
    }
  }
}

// A graph built to make a reader slow (10,000 inputs, each named by some of 1,500,000
// initializers) in a model folder: a listing answers within 5 s of processor time in under 256
// MiB and calls the folder corrupted, and later listings read the files again only once they have
// changed.
TEST_F(ParakeetRecognition, AHostileGraphIsListedQuicklyAndReadAgainOnlyOnceChanged) {
  const fs::path folder = models / "hostile-int8";
  fs::copy(models / "tiny-int8", folder, fs::copy_options::recursive);
  const fs::path encoder = folder / "encoder-model.int8.onnx";
  // The temporary stream is closed at the end of this statement, so the row made next records the
  // full size and the scan gets past the size comparison to the graph.
  std::ofstream(encoder, std::ios::binary | std::ios::trunc) << brisel_core::test_support::onnx_bytes::inputs_named_by_initializers();
  const std::vector<ModelSpec> rows = {tiny::spec_of("hostile-int8", folder, QuantizationType::Int8)};
  // Runs in a child process so that processor time and peak memory are those of this listing, and
  // a crash or endless growth ends the child and not the test program.
  const auto listed = brisel_core::test_support::run_in_child([&]() -> std::string {
    auto found = ParakeetEngine::new_with_models_dir(base, EngineOptions{.catalogue = rows}).value()->discover_models();
    return found ? found->front().status.debug() : found.error();
  });
  ASSERT_TRUE(listed.ended_normally) << listed.how;
  EXPECT_TRUE(listed.answer.starts_with("Corrupted")) << listed.answer;
  EXPECT_LT(listed.cpu_seconds, 5.0);
  // Both sides are in KiB: 256 * 1024 KiB is 256 MiB.
  EXPECT_LT(listed.peak_kib, 256 * 1024);

  std::atomic<int> reads{0};
  EngineOptions counted{.catalogue = rows};
  // Counts the call and then passes it to the real check, so the results stay real. What the
  // child's engine remembered ended with the child, so the first listing here has to read the
  // files.
  counted.check_graphs = [&](const fs::path& checked, bool quantized) {
    ++reads;
    return brisel_core::engines::parakeet::model::check_graphs(checked, quantized);
  };
  auto e = ParakeetEngine::new_with_models_dir(base, std::move(counted)).value();
  ASSERT_TRUE(e->discover_models());
  ASSERT_TRUE(e->discover_models());
  EXPECT_EQ(reads, 1);
  // Moves the time by a whole second and leaves content and size alone, which shows that a new
  // modification time is enough for a fresh read. The step is large enough to show on file systems
  // that keep whole seconds.
  fs::last_write_time(encoder, fs::last_write_time(encoder) + std::chrono::seconds(1));
  ASSERT_TRUE(e->discover_models());
  EXPECT_EQ(reads, 2);
}

TEST_F(ParakeetRecognition, AFailedLoadOfAnotherModelLeavesNoneLoaded) {
  engine->discover_models();
  ASSERT_TRUE(engine->load_model("tiny-int8"));
  // Same size, not a graph: the scan cannot tell, the runtime can.
  const fs::path encoder = models / "other-int8" / "encoder-model.int8.onnx";
  // Taken before the file is overwritten, so the replacement has the same length. The table
  // already holds the model as available from the scan above, so load_model goes on to the
  // runtime.
  const auto size = fs::file_size(encoder);
  write_model_file(encoder, size, "not a graph");
  const auto failed = engine->load_model("other-int8");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to load Parakeet model other-int8: ORT error: ")) << "with the runtime's reason: " << failed.error();
  // The old model is unloaded before the new one is tried, so a failure leaves nothing to fall
  // back on, and callers must load a model again before they transcribe.
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), std::nullopt);
  EXPECT_EQ(logs.count("Parakeet model unloaded"), 1u);
  EXPECT_EQ(engine->transcribe_audio_scored({0.0f}).error(), "No Parakeet model loaded. Please load a model first.");
}

TEST_F(ParakeetRecognition, UnloadSaysWhetherAModelWasLoaded) {
  EXPECT_FALSE(engine->unload_model());
  EXPECT_EQ(logs.count("Parakeet model unloaded"), 0u);
  engine->discover_models();
  ASSERT_TRUE(engine->load_model("tiny-int8"));
  EXPECT_TRUE(engine->unload_model());
  EXPECT_EQ(logs.count("Parakeet model unloaded"), 1u);
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), std::nullopt);
}

TEST_F(ParakeetRecognition, TranscribesTrimmedTextWithItsConfidence) {
  EXPECT_EQ(engine->transcribe_audio({0.0f}), std::unexpected(std::string("No Parakeet model loaded. Please load a model first.")));
  engine->discover_models();
  ASSERT_TRUE(engine->load_model("tiny-int8"));

  // "  hej": the clean-up keeps one leading space, the engine trims it; the log shows it as recognised.
  auto padded = wave(2);
  padded.emit(0, 0, tiny::kBlank, tiny::kPadded, 1);
  auto sure = engine->transcribe_audio_scored(padded.samples());
  ASSERT_TRUE(sure) << sure.error();
  EXPECT_EQ(sure->text, "hej");
  EXPECT_EQ(logs.count("Parakeet transcription result: ' hej'"), 1u);
  // Two frames make 2560 samples. At 16 kHz that is 0.16 s, which the log rounds to 0.2.
  EXPECT_EQ(logs.count("Parakeet transcribing 2560 samples (0.2s duration)"), 1u);
  ASSERT_TRUE(sure->confidence);
  EXPECT_GT(sure->confidence->confidence, 0.99f);
  EXPECT_FALSE(sure->confidence->uncertain_word);

  // "s" ties with "world" and wins as the later id: the word scores under one half and is named
  // as the doubtful one.
  auto doubtful = wave(2);
  doubtful.emit(0, 0, tiny::kBlank, tiny::kHello, 1);
  // Token ids 2 and 3 tie at 5 against four zeros, so each has a probability of e^5 / (2e^5 + 4),
  // about 0.49. "s" has no word-start mark, so it joins the token before it and the text reads
  // "hellos".
  doubtful.set(1, 1, tiny::kHello, {0, 0, 5, 5, 0, 0}, {0, 9, 0, 0, 0});
  auto scored = engine->transcribe_audio_scored(doubtful.samples());
  ASSERT_TRUE(scored) << scored.error();
  EXPECT_EQ(scored->text, "hellos");
  ASSERT_TRUE(scored->confidence);
  // The first token is near certain, so a plain mean with 0.49 would come to about 0.75. Staying
  // under one half means that the weak token pulls the whole score down.
  EXPECT_LT(scored->confidence->confidence, 0.5f);
  EXPECT_EQ(scored->confidence->uncertain_word, "hellos");
}

TEST_F(ParakeetRecognition, ConcurrentTranscriptionsRunOneAfterAnother) {
  engine->discover_models();
  ASSERT_TRUE(engine->load_model("tiny-int8"));
  auto speech = wave(12);
  // Places "world" at frames 0, 4 and 8 as tokens 0, 1 and 2. The previous token is part of each
  // entry: blank for the first, "world" for the two after it.
  for (std::size_t f = 0; f < 12; f += 4) speech.emit(f, f / 4, f == 0 ? tiny::kBlank : tiny::kWorld, tiny::kWorld, 1);
  const std::string expected = "world world world";

  std::vector<std::jthread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        auto text = engine->transcribe_audio(speech.samples());
        // A failed call and a wrong text are both left uncounted, so the total of 6, three threads
        // with two calls each, needs every call to succeed with the full text.
        if (text && *text == expected) ++right;
      }
    });
  }
  // Destroying a jthread joins it, so from here on the counter and the log are complete. Reading
  // them earlier would race with the callers.
  callers.clear();
  EXPECT_EQ(right.load(), 6);
  // Each transcription's start and end lines follow each other: none began while another ran.
  std::vector<std::string> order;
  for (const auto& line : logs.lines()) {
    if (line.starts_with("Parakeet transcribing ")) order.push_back("start");
    if (line.starts_with("Parakeet transcription result: ")) order.push_back("end");
  }
  // Six transcriptions with two lines each. The loop below expects starts at even places and ends
  // at odd ones; two overlapping calls would put a second "start" at an odd place.
  ASSERT_EQ(order.size(), 12u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? "start" : "end") << i;
}

}  // namespace parakeet_engine_integration_test
}  // namespace
