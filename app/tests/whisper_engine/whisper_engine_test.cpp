// The engine over a stand-in backend: performance choices, recognition parameters, token
// collection and text assembly, abort, short-input bookkeeping and the load state machine.

#include "whisper_engine/whisper_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_whisper_backend.h"
#include "support/log_capture.h"
#include "support/model_files.h"

namespace {
namespace whisper_engine_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using app_lib::audio::hardware_detector::GpuType;
using app_lib::test_support::FakeWhisperBackend;
using app_lib::test_support::LogCapture;
using app_lib::test_support::scratch_folder;
using app_lib::test_support::write_model_file;

// Builds a profile whose derived fields agree with its inputs: acceleration follows from the GPU
// type, and the tier comes from the detector's own `tier_for`. That tier takes the GPU into
// account, so it can differ from the tier expected of `whisper_performance`.
HardwareProfile profile(GpuType gpu, std::uint8_t cpu, std::uint8_t physical, std::uint8_t mem) {
  HardwareProfile p;
  p.cpu_cores = cpu;
  p.physical_cores = physical;
  p.gpu_type = gpu;
  p.has_gpu_acceleration = gpu != GpuType::None;
  p.memory_gb = mem;
  p.performance_tier = app_lib::audio::hardware_detector::tier_for(gpu, cpu, mem);
  return p;
}

// The processor rows fit one thread fewer than the physical cores, held between 2 and 8: 8 cores
// give 7, 10 give 8, and 2 or 0 give 2. Beam size goes with the tier: 1 for Low, 2 for Medium, 3
// for High.
TEST(WhisperPerformance, FollowsTheProcessorUnlessWhisperRunsOnTheGpu) {
  struct Case {
    const char* name;
    HardwareProfile hw;
    WhisperPerformance want;
  };
  // The expected values run: GPU use, flash attention, tier, beam size, threads. The CUDA row has
  // the same cores and memory as the medium processor row and must give the same result. Flash
  // attention is expected only in the high Metal row.
  const Case cases[] = {
      {"cpu, 2 physical", profile(GpuType::None, 4, 2, 8), {false, false, PerformanceTier::Low, 1, 2}},
      {"cpu, 8 physical", profile(GpuType::None, 8, 8, 8), {false, false, PerformanceTier::Low, 1, 7}},
      {"cpu, 10 physical, medium", profile(GpuType::None, 16, 10, 32), {false, false, PerformanceTier::Medium, 2, 8}},
      {"cpu, 0 physical", profile(GpuType::None, 1, 0, 8), {false, false, PerformanceTier::Low, 1, 2}},
      // CUDA and Vulkan do not run whisper.cpp here: the processor's tier and threads apply.
      {"cuda trace", profile(GpuType::Cuda, 16, 10, 32), {false, false, PerformanceTier::Medium, 2, 8}},
      {"vulkan trace", profile(GpuType::Vulkan, 6, 4, 12), {false, false, PerformanceTier::Low, 1, 3}},
      {"metal, high", profile(GpuType::Metal, 8, 10, 16), {true, true, PerformanceTier::High, 3, 4}},
      {"metal, medium", profile(GpuType::Metal, 4, 1, 8), {true, false, PerformanceTier::Medium, 2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_performance(c.hw), c.want) << c.name;
  EXPECT_EQ(acceleration_description(false, false), "CPU processing only");
  EXPECT_EQ(acceleration_description(true, false), "Metal GPU acceleration");
  EXPECT_EQ(acceleration_description(true, true), "Metal GPU with Flash Attention (Ultra-Fast)");
}

// Language names are matched by exact case: "auto" and "auto-translate" become no language, the
// latter also turning translation on, while "Auto" passes through like a language code.
TEST(RecognitionSettings, LanguagePromptAndTemperatureRules) {
  // Beam size and threads are set by hand here, so the checks below show that they are copied from
  // the performance record.
  const WhisperPerformance medium{.tier = PerformanceTier::Medium, .beam_size = 2, .threads = 5};
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> want_language;
    bool want_translate;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"auto", std::nullopt, false}, {"auto-translate", std::nullopt, true},
      {"da", "da", false},                 {"Auto", "Auto", false},
  };
  for (const auto& c : cases) {
    const auto s = recognition_settings(medium, c.language, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(s.language, c.want_language) << c.language.value_or("<none>");
    EXPECT_EQ(s.translate, c.want_translate) << c.language.value_or("<none>");
  }
  // An empty prompt is treated as no prompt at all, so the recogniser is not handed an empty
  // string.
  EXPECT_EQ(recognition_settings(medium, {}, std::string(""), {}, nullptr).initial_prompt, std::nullopt);
  EXPECT_EQ(recognition_settings(medium, {}, std::string("Brisel, Tolmar"), {}, nullptr).initial_prompt, "Brisel, Tolmar");
  const auto s = recognition_settings(medium, {}, {}, std::nullopt, nullptr);
  EXPECT_EQ(s.beam_size, 2);
  EXPECT_EQ(s.n_threads, 5);
  EXPECT_FLOAT_EQ(s.patience, 1.0f);
  EXPECT_FLOAT_EQ(s.temperature, 0.3f);
  // The default temperature falls as the tier rises: 0.4 for Low, 0.3 for Medium, 0.2 for High and
  // 0.1 for Ultra.
  for (auto [tier, t] : {std::pair{PerformanceTier::Low, 0.4f}, {PerformanceTier::High, 0.2f}, {PerformanceTier::Ultra, 0.1f}}) {
    EXPECT_FLOAT_EQ(recognition_settings({.tier = tier}, {}, {}, std::nullopt, nullptr).temperature, t);
  }
  // A temperature given by the caller wins over the tier: Ultra alone would give 0.1.
  EXPECT_FLOAT_EQ(recognition_settings({.tier = PerformanceTier::Ultra}, {}, {}, 0.3f, nullptr).temperature, 0.3f);
}

// An engine over a folder where "tiny" and "base" are present, with a stand-in backend.
struct EngineFixture : testing::Test {
  fs::path dir = scratch_folder("engine");
  // The engine shares this object, so a test can change `run`, `fail_load` or `during_load` after
  // the engine is built and then read back what reached the backend.
  std::shared_ptr<FakeWhisperBackend> backend = std::make_shared<FakeWhisperBackend>();
  std::shared_ptr<WhisperEngine> engine;

  void SetUp() override {
    // This is 66 MiB, enough for the scan to accept the file as a complete "tiny" model.
    write_model_file(dir / "ggml-tiny.bin", 69'206'016);
    write_model_file(dir / "ggml-base.bin", 140 * 1'048'576);
    write_model_file(dir / "ggml-small.bin", 5 * 1'048'576);  // too small: corrupted
    // The CUDA profile is deliberate: the tests expect processor settings from it, which are
    // Medium tier, beam size 2 and 8 threads. No scan has run at this point, so a test must call
    // `discover_models` before it can load anything.
    engine = WhisperEngine::new_with_models_dir(dir, EngineOptions{.backend = backend, .profile = profile(GpuType::Cuda, 16, 10, 32)}).value();
  }
  void TearDown() override { fs::remove_all(dir); }
  // A failed assertion leaves only this helper; the calling test carries on with whatever model
  // was loaded before.
  void load(const std::string& name) { ASSERT_TRUE(engine->load_model(name)) << name; }
};

// The steps build on each other: refused loads, a first load, a refusal while a model is loaded, a
// repeated load, a failed replacement and an unload of nothing. The log counts are cumulative, so
// moving a step changes the later numbers.
TEST_F(EngineFixture, LoadStateMachine) {
  LogCapture log;
  // The file is already on disk, but the engine knows only what a scan has found, so the name is
  // reported as not found.
  auto before_scan = engine->load_model("base");
  ASSERT_FALSE(before_scan);
  EXPECT_EQ(before_scan.error(), "Model base not found");

  engine->discover_models();
  // Three refusals with their own messages: a known model without a file, a file too small for its
  // entry, and a name that the scan does not list.
  EXPECT_EQ(engine->load_model("medium").error(), "Model medium is not downloaded");
  EXPECT_EQ(engine->load_model("small").error(), "Model small is corrupted and cannot be loaded");
  EXPECT_EQ(engine->load_model("whisper-9000").error(), "Model whisper-9000 not found");
  EXPECT_FALSE(engine->is_model_loaded());

  load("base");
  EXPECT_TRUE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), "base");
  // A single load shows that the refused requests above were turned away before they reached the
  // backend.
  ASSERT_EQ(backend->loads().size(), 1u);
  EXPECT_EQ(backend->loads()[0].first, (dir / "ggml-base.bin").string());
  EXPECT_EQ(backend->loads()[0].second, (ContextSettings{.use_gpu = false, .flash_attn = false, .gpu_device = 0}));
  EXPECT_EQ(log.count("Whisper acceleration decision: compiled_backend=CPU runtime_detected_gpu=Cuda use_gpu=false flash_attn=false gpu_device=0"), 1u);
  EXPECT_EQ(log.count("Successfully loaded model: base with CPU processing only (Performance Tier: Medium, Beam Size: 2, Threads: Some(8))"), 1u);

  // A failed status check leaves the loaded model in place.
  EXPECT_FALSE(engine->load_model("small"));
  EXPECT_EQ(engine->get_current_model(), "base");

  load("base");
  EXPECT_EQ(backend->loads().size(), 1u) << "an already loaded model is not loaded again";
  EXPECT_EQ(log.count("Model base is already loaded, skipping reload"), 1u);

  // Replacing: the old model goes first; when the new one fails, none is loaded.
  backend->fail_load = [](const std::string& path) -> std::optional<std::string> {
    // Only "tiny" fails, so the switch away from "base" is the one step affected.
    if (path.ends_with("ggml-tiny.bin")) return "bad tensors";
    return std::nullopt;
  };
  auto failed = engine->load_model("tiny");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load model tiny: bad tensors");
  // The unload comes before the new load is tried. This is why the failure leaves no model at all,
  // instead of falling back to "base".
  EXPECT_EQ(log.count("Unloading current model 'base' before loading 'tiny'"), 1u);
  EXPECT_EQ(log.count("📉Whisper model unloaded"), 1u);
  EXPECT_FALSE(engine->is_model_loaded());
  EXPECT_EQ(engine->get_current_model(), std::nullopt);

  EXPECT_FALSE(engine->unload_model());
  EXPECT_EQ(log.count("📉Whisper model unloaded"), 1u) << "unloading nothing logs nothing";
}

// Loads must run one at a time. If two overlapped, the engine could end up holding one model's
// context under the other's name.
TEST_F(EngineFixture, ConcurrentLoadsNeverMislabelTheContext) {
  engine->discover_models();
  std::promise<void> first_inside;
  std::shared_future<void> release = std::promise<void>().get_future().share();
  std::promise<void> let_go;
  auto let_go_future = let_go.get_future().share();
  std::atomic<int> inside{0};
  backend->during_load = [&](const std::string& path) {
    // The counter is read before it is raised, so only the first load sees 0, reports itself and
    // blocks. The second must skip this branch, because setting the promise twice would throw.
    if (inside++ == 0) {
      first_inside.set_value();
      let_go_future.wait();
    }
    (void)path;
  };
  auto a = std::async(std::launch::async, [&] { return engine->load_model("tiny"); });
  // Waiting until "tiny" is inside the backend fixes the order, so "base" is the later load and
  // must be the current model at the end.
  first_inside.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return engine->load_model("base"); });
  // Time passing is the check: a second load that did not wait would be inside by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside.load(), 1) << "the second load waits for the first";
  // The first load has to be released before `get` is called on it, or the test would wait for
  // ever.
  let_go.set_value();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(engine->get_current_model(), "base");
  ASSERT_TRUE(backend->last_model());
  EXPECT_TRUE(backend->last_model()->path.ends_with("ggml-base.bin")) << "the loaded context is the model its name says";
}

TEST_F(EngineFixture, RecognitionNeedsAModelAndPassesItsParameters) {
  // Both calls fail before any model exists, so they leave no trace in the two recognitions
  // counted below.
  EXPECT_EQ(engine->transcribe_audio(std::vector<float>(16000), "en", {}).error(), "No model loaded. Please load a model first.");
  EXPECT_EQ(engine->transcribe_audio_scored(std::vector<float>(16000), "en", {}).error(), "No model loaded. Please load a model first.");
  engine->discover_models();
  load("tiny");

  auto text = engine->transcribe_audio(std::vector<float>(16000), "auto-translate", std::string("Brisel"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  auto scored = engine->transcribe_audio_scored(std::vector<float>(16000), "da", std::string(""));
  ASSERT_TRUE(scored) << scored.error();

  // The entries are in call order: index 0 is the plain call, index 1 the scored one.
  const auto seen = backend->last_model()->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].language, std::nullopt);
  EXPECT_TRUE(seen[0].translate);
  EXPECT_EQ(seen[0].initial_prompt, "Brisel");
  EXPECT_FLOAT_EQ(seen[0].temperature, 0.3f);
  EXPECT_EQ(seen[0].beam_size, 2);
  // The profile has 10 physical cores, and the thread count stops at 8.
  EXPECT_EQ(seen[0].n_threads, 8);
  EXPECT_EQ(seen[1].language, "da");
  EXPECT_EQ(seen[1].initial_prompt, std::nullopt);
  EXPECT_FLOAT_EQ(seen[1].temperature, 0.3f);  // Medium on the processor, not Ultra from the CUDA trace
  // Only the abortable call carries a flag; the other paths hand the recogniser a null pointer.
  EXPECT_EQ(seen[1].abort_flag, nullptr);

  backend->last_model();
}

// The texts are trimmed, the segment without text is skipped, and the rest is joined with one
// space: "Hello" and "there world" give "Hello there world".
TEST_F(EngineFixture, TokensAndTextAreCollectedAndCleaned) {
  engine->discover_models();
  const int eot = 50257;
  // Some tokens must not count: those numbered from `eot` up are markers, and the one without text
  // has probability 0.1. Were that one kept, the confidence would be 0.1 and not the 0.2 of "
  // there".
  backend->run = [eot](const RecognitionSettings&, std::span<const float>, bool tokens) {
    RawRecognition r{.eot = eot};
    r.segments.push_back({.text = "  Hello  ", .tokens = {{eot + 1, "[_BEG_]", 0.9f}, {15496, "Hello", 0.9f}, {11, ",", 0.5f}}});
    r.segments.push_back({.text = std::nullopt, .tokens = {}});
    r.segments.push_back({.text = " there world ", .tokens = {{612, " there", 0.2f}, {0, std::nullopt, 0.1f}, {995, " world", 0.8f},
                                                               {eot, "[_EOT_]", 1.0f}}});
    // A caller that asks for no tokens gets the same text with empty token lists.
    if (!tokens) r.segments[0].tokens.clear(), r.segments[2].tokens.clear();
    return std::expected<RawRecognition, std::string>(r);
  };
  load("tiny");
  auto scored = engine->transcribe_audio_scored(std::vector<float>(15 * 16000), {}, {});
  ASSERT_TRUE(scored) << scored.error();
  EXPECT_EQ(scored->text, "Hello there world");
  EXPECT_FALSE(scored->partial) << "15.0 s is not partial";
  ASSERT_TRUE(scored->confidence);
  EXPECT_FLOAT_EQ(scored->confidence->confidence, 0.2f);
  EXPECT_EQ(scored->confidence->uncertain_word, "there");
  // The offset points into the cleaned text: "Hello" takes 5 characters and the space one, so
  // "there" starts at 6. The raw segment, with its leading spaces, would give another position.
  EXPECT_EQ(scored->confidence->uncertain_start, 6u);

  // At 16000 samples a second, 1600 fewer is 0.1 s less. Together with the call above this puts
  // the limit at 15.0 s, which itself is not partial.
  auto shorter = engine->transcribe_audio_scored(std::vector<float>(15 * 16000 - 1600), {}, {});
  ASSERT_TRUE(shorter);
  EXPECT_TRUE(shorter->partial) << "14.9 s is partial";

  backend->run = [](const RecognitionSettings&, std::span<const float>, bool) {
    return std::expected<RawRecognition, std::string>(
        RawRecognition{.eot = 50257, .segments = {{.text = " Thank you for watching", .tokens = {{1, " Thank", 0.9f}}}}});
  };
  // A different model forces a real load, since asking for "tiny" again would be skipped.
  load("base");
  auto filler = engine->transcribe_audio_scored(std::vector<float>(16000), {}, {});
  ASSERT_TRUE(filler);
  // A known filler phrase is removed whole, and the confidence goes with it although its token
  // scored 0.9.
  EXPECT_EQ(filler->text, "");
  EXPECT_EQ(filler->confidence, std::nullopt);
}

// An abort is reported as a successful, partial result without text, even though the recogniser
// itself returns an error. The engine tells the two apart by the flag.
TEST_F(EngineFixture, AbortEndsRecognitionAsPartialWithoutText) {
  engine->discover_models();
  std::promise<void> started;
  backend->run = [&started](const RecognitionSettings& s, std::span<const float>, bool) -> std::expected<RawRecognition, std::string> {
    started.set_value();
    // Like whisper.cpp: poll the abort callback between computations.
    if (!app_lib::test_support::eventually([&] { return abort_requested(s.abort_flag.get()); }, std::chrono::seconds(30), std::chrono::milliseconds(1))) {
      // A different message, returned after 30 s, makes the test fail instead of hanging when the
      // flag never arrives.
      return std::unexpected("the test never asked for the abort");
    }
    return std::unexpected("whisper.cpp recognition failed with code -6");
  };
  load("tiny");

  auto already = std::make_shared<std::atomic<bool>>(true);
  auto at_once = engine->transcribe_audio_scored_abortable(std::vector<float>(16000), {}, {}, already);
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(at_once->partial);
  EXPECT_TRUE(at_once->text.empty());
  EXPECT_TRUE(backend->last_model()->seen().empty()) << "a set flag never reaches the recogniser";

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Forty seconds is well past the 15 s limit, so `partial` can come only from the abort and not
  // from short audio.
  auto running = std::async(std::launch::async, [&] { return engine->transcribe_audio_scored_abortable(std::vector<float>(40 * 16000), {}, {}, flag); });
  // The flag may be raised only once recognition is under way; earlier, the call could end through
  // the shortcut tested above.
  started.get_future().wait();
  flag->store(true);
  auto aborted = running.get();
  ASSERT_TRUE(aborted) << aborted.error();
  EXPECT_TRUE(aborted->partial);
  EXPECT_EQ(aborted->text, "");
  EXPECT_EQ(aborted->confidence, std::nullopt);
  // The recogniser gets the caller's own flag object, so a later change by the caller is seen
  // during the run.
  EXPECT_EQ(backend->last_model()->seen().at(0).abort_flag, flag);

  // Without an abort, the same failure is an error.
  backend->run = [](const RecognitionSettings&, std::span<const float>, bool) -> std::expected<RawRecognition, std::string> {
    // The text is the same as in the aborted run, but the flag stays false, so the engine passes
    // the error on unchanged.
    return std::unexpected("whisper.cpp recognition failed with code -6");
  };
  load("base");
  EXPECT_EQ(engine->transcribe_audio_scored_abortable(std::vector<float>(16000), {}, {}, std::make_shared<std::atomic<bool>>(false)).error(),
            "whisper.cpp recognition failed with code -6");
}

TEST_F(EngineFixture, ShortInputsWarnOnceAndSuppressStartLines) {
  engine->discover_models();
  load("tiny");
  LogCapture log;
  // Calls 1..9 are short; the 10th (a multiple of 10) would log a start line but is suppressed.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(engine->transcribe_audio(std::vector<float>(8000), {}, {}));
  EXPECT_EQ(log.count("Audio duration is short (0.5s < 1.0s). Consider padding the input audio with silence. Further short audio warnings "
                      "will be suppressed."),
            1u);
  EXPECT_EQ(log.count_starting("Starting transcription #"), 0u);
  // Call 11 is no multiple of 10, yet a start line is expected for these 11 s. Its number shows
  // that the short calls were counted although their start lines were held back.
  ASSERT_TRUE(engine->transcribe_audio(std::vector<float>(11 * 16000), {}, {}));
  EXPECT_EQ(log.count("Audio duration normalized, resuming transcription"), 1u);
  EXPECT_EQ(log.count("Starting transcription #11 of 176000 samples (11.0s duration)"), 1u);
}

TEST(WhisperEngineConstruction, FallsBackToTheUserDataFolder) {
  LogCapture log;
  auto engine = WhisperEngine::new_with_models_dir(std::nullopt, EngineOptions{.backend = std::make_shared<FakeWhisperBackend>()});
  ASSERT_TRUE(engine) << engine.error();
  // Only the last two folders are compared, because what lies above them depends on the user and
  // the system.
  EXPECT_EQ((*engine)->models_dir().filename(), "models");
  EXPECT_EQ((*engine)->models_dir().parent_path().filename(), "Brisel");
  EXPECT_EQ(log.count("WhisperEngine: No models directory provided, using fallback path"), 1u);
}

}  // namespace whisper_engine_test
}  // namespace
