// TolmarModel on the real ONNX Runtime, over tiny graphs with the real names and types: the encoder
// (its weights in "encoder.onnx.data") only tells a window with signal from a silent one, and the
// decoder answers a scripted logits row per step, refusing positions that do not follow its cache
// (support/tolmar_model.h). So windowing, the prompt, the cache fed back, the positions and the
// greedy choice all show in the text. The log-mel features are checked against NumPy.

#include "engines/tolmar/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "process/child_process.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/tolmar_model.h"

namespace {
namespace tolmar_model_integration_test {

namespace fs = std::filesystem;
using namespace brisel_core::engines::tolmar::model;
using brisel_core::test_support::one_hot;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::TolmarFixture;
using brisel_core::test_support::write_file;

// The values are indices into kPieces, so adding or moving a piece means changing them too. Pieces
// 4 to 11 stand in the order the prompt uses them, which is why the prompt test can expect nearly
// consecutive ids.
enum : std::int64_t { kNul, kEn, kTo, kEnd, kStartOfContext = 4, kDa = 7, kBad = 12, kStart = 13 };
const std::vector<std::string> kPieces = {"▁nul",    "▁en",     "▁to",           "</s>",       "<|startofcontext|>",
                                          "<|startoftranscript|>", "<|emo:undefined|>", "<|da|>", "<|pnc|>", "<|noitn|>",
                                          "<|notimestamp|>", "<|nodiarize|>", "▁FEJL", "<s>"};
// Must equal the number of entries in kPieces, since each scripted logits row is this wide. The 14
// also appears spelled out in the expected logits shape errors further down.
constexpr std::size_t kVocab = 14;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scripts a decoder run: row n is the answer to step n, with the given token as the clear winner.
// When a run outlasts its script the last row repeats, so steps({kEn}) yields "en" without end.
std::vector<std::vector<float>> steps(std::initializer_list<std::int64_t> tokens) {
  std::vector<std::vector<float>> out;
  for (auto t : tokens) out.push_back(one_hot(kVocab, t));
  return out;
}

// The first logits script serves a silent window, which ends on its first step, and the second
// serves a window with signal. Passing another end id changes only what the model is told to stop
// at; the scripts still use kEnd as an ordinary token id.
TolmarFixture fixture(const fs::path& folder, std::vector<std::vector<float>> signal, std::int64_t end = kEnd) {
  TolmarFixture f;
  f.folder = folder;
  f.pieces = kPieces;
  f.start_id = kStart;
  f.end_id = end;
  f.bad_token = kBad;
  f.logits = {steps({kEnd}), std::move(signal)};
  return f;
}

// Deterministic noise: every window of it has signal.
std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  // A fixed seed makes runs repeatable, and a longer buffer begins with the samples of a shorter
  // one. The values of the distribution may differ between standard libraries, so tests should
  // rely only on the presence of signal.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

// The graphs are written once and shared by the whole suite through dir_. Tests must leave those
// folders unchanged; a test that needs damaged files works on its own copy.
class TolmarModelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const fs::path root = dir_->path();
    std::vector<TolmarFixture> all = {
        fixture(root / "words", steps({kEn, kTo, kNul, kEn, kEnd})),
        fixture(root / "endless", steps({kEn})),
        fixture(root / "negative_end", steps({kEn, kEnd, kTo}), -1),
        fixture(root / "choices", {{0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   std::vector<float>(kVocab, kNaN),
                                   {kNaN, 1, 7, kNaN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   std::vector<float>(kVocab, -std::numeric_limits<float>::infinity()),
                                   one_hot(kVocab, kEnd)}),
    };
    // The variant name serves both as the folder name and as the fault built into the decoder
    // graph, so a test picks a fault by loading the folder of that name.
    for (const char* variant : {"no_logits", "no_new_self_k", "no_new_self_v", "logits_2d", "logits_empty"}) {
      all.push_back(fixture(root / variant, steps({kEn, kEnd})));
      all.back().decoder = variant;
    }
    // Here the encoder carries the fault while the decoder stays as in the plain fixture, so an
    // error must come from the encoder's outputs.
    for (const char* variant : {"no_cross_k", "no_cross_v"}) {
      all.push_back(fixture(root / variant, steps({kEn, kEnd})));
      all.back().encoder = variant;
    }
    auto written = brisel_core::test_support::write_tolmar_models(all);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A failed load is reported with EXPECT because ASSERT macros return without a value and cannot
  // be used here. The null result is therefore possible, and each caller must check it with
  // ASSERT_TRUE before using the model.
  static std::unique_ptr<TolmarModel> load(const char* name) {
    auto model = TolmarModel::load(dir_->path() / name);
    EXPECT_TRUE(model.has_value()) << model.error().chain();
    return model ? std::move(*model) : nullptr;
  }
  static inline ScratchDir* dir_ = nullptr;
};

TEST_F(TolmarModelTest, LoadsTheConfiguredShapesAndPrompt) {
  auto model = load("words");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->frontend().n_mels, 4u);
  EXPECT_EQ(model->layers(), 2u);
  EXPECT_EQ(model->heads(), 2u);
  EXPECT_EQ(model->head_width(), 3u);
  EXPECT_EQ(model->end_token_id(), kEnd);
  // The language piece fills two neighbouring slots, hence kDa twice. The start token comes from
  // the configured id 13 and leads the prompt although it is last in the vocabulary.
  EXPECT_EQ(model->prompt_ids("da"), (std::vector<std::int64_t>{kStart, 4, 5, 6, kDa, kDa, 8, 9, 10, 11}));
}

TEST_F(TolmarModelTest, CutsAudioIntoThirtySecondWindowsAndJoinsTheirTexts) {
  auto model = load("words");
  ASSERT_TRUE(model);
  // A full window of noise, then a tail: 319 samples are skipped, 320 make a second window.
  const auto audio = noise(480'320);
  // The 320-sample limit follows from a hop of 160: 319 samples give one frame, whose deviation
  // would divide by 1 - 1 = 0, while 320 give two. 480'319 leaves a tail of 319, which is dropped,
  // so it yields one window's text; one more sample yields two.
  const struct {
    std::size_t samples;
    std::string text;
  } cases[] = {{0, ""},          {1, ""}, {319, ""}, {1'584, "en to nul en"}, {1'600, "en to nul en"}, {480'319, "en to nul en"},
               {480'320, "en to nul en en to nul en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    auto text = model->transcribe(std::span(audio).first(c.samples), "da");
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    EXPECT_EQ(*text, c.text);
  }
  // A silent middle window ends at once; its empty text leaves no doubled space.
  std::vector<float> three = noise(480'000);
  // The zeros fill samples 480'000 to 959'999, exactly the second window. Shifting either border
  // would mix noise into it and give it text of its own.
  three.resize(960'000, 0.0f);
  const auto tail = noise(16'000, 9);
  three.insert(three.end(), tail.begin(), tail.end());
  auto text = model->transcribe(three, "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text, "en to nul en en to nul en");
}

TEST_F(TolmarModelTest, TooLittleAudioRunsNoGraph) {
  // This decoder has no logits: any window that ran would fail. Both entry points keep the
  // contract, the window's own too; a window past 30 s is refused.
  auto model = load("no_logits");
  ASSERT_TRUE(model);
  // One sample more than a window holds, so the full buffer tests the upper limit and its prefixes
  // test the lower one.
  const auto audio = noise(kWindowSamples + 1);
  for (std::size_t n : {0u, 1u, 319u}) {
    SCOPED_TRACE(n);
    auto text = model->transcribe(std::span(audio).first(n), "da");
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    EXPECT_EQ(*text, "");
    auto window = model->transcribe_window(std::span(audio).first(n), "da");
    ASSERT_TRUE(window.has_value()) << window.error().chain();
    EXPECT_EQ(*window, "");
  }
  // transcribe would cut this buffer into windows, but transcribe_window takes one window and must
  // refuse. The message also proves the size is checked before the graphs run, since this decoder
  // would otherwise report its missing logits.
  auto past = model->transcribe_window(audio, "da");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message, "A window holds at most 480000 samples");
}

TEST_F(TolmarModelTest, StopsAfter448StepsWithoutTheEndToken) {
  const auto audio = noise(16'000);
  auto count_words = [](const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::size_t n = 0;
    // Words are compared whole after splitting on whitespace, and the comparison adds 1 or 0 to
    // the count.
    for (std::string w; in >> w;) n += w == word;
    return n;
  };
  auto endless = load("endless");
  ASSERT_TRUE(endless);
  auto text = endless->transcribe(audio, "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(count_words(*text, "en"), 448u);
  // A negative end id never matches: the scripted end token is generated (and decodes to nothing).
  auto negative = load("negative_end");
  ASSERT_TRUE(negative);
  text = negative->transcribe(audio, "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(count_words(*text, "en"), 1u);
  // The 448 steps split into one "en", one end token that leaves no text, and 446 repeats of the
  // script's last row, "to".
  EXPECT_EQ(count_words(*text, "to"), 446u);
  EXPECT_TRUE(text->starts_with("en to to"));
}

TEST_F(TolmarModelTest, GreedyChoiceKeepsTheLowestTieAndNeverPicksNaN) {
  auto model = load("choices");
  ASSERT_TRUE(model);
  // The third row has NaN at index 0 on purpose: a maximum that started from the first element
  // would keep it, because both 1 > NaN and 7 > NaN are false. The fifth row is the end token, so
  // five steps give four words.
  auto text = model->transcribe(noise(16'000), "da");
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  // tie of 1 and 2 -> en; all NaN -> 0; NaN beside 7 -> to; nothing above the lowest float -> 0.
  EXPECT_EQ(*text, "en nul to nul");
  // These call the chooser directly for rows the graph does not produce: a row where no value
  // exceeds the lowest float, and an empty row, which gives 0 instead of reading past its end.
  EXPECT_EQ(greedy_token(std::vector<float>{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()}), 0);
  EXPECT_EQ(greedy_token(std::vector<float>{}), 0);
}

TEST_F(TolmarModelTest, GraphFaultsFailTheWindowAndTheModelStaysUsable) {
  // Long enough for two windows with signal, so a fault in one window has to become the error of
  // the whole call instead of leaving partial text.
  const auto audio = noise(480'000 + 16'000);
  // The first two rows share a folder but differ in language. The vocabulary has "<|da|>" but no
  // "<|en|>" ("▁en" is an ordinary word), so the prompt error must win over the missing logits.
  const struct {
    const char* folder;
    const char* language;
    std::string error;
  } cases[] = {
      {"no_logits", "en", "tokenizer has no piece <|en|>"},  // before any decoder run
      {"no_logits", "da", "decoder has no logits"},
      {"no_new_self_k", "da", "decoder has no new_self_k"},
      {"no_new_self_v", "da", "decoder has no new_self_v"},
      {"no_cross_k", "da", "encoder has no cross_k"},
      {"no_cross_v", "da", "encoder has no cross_v"},
      {"logits_2d", "da", "decoder logits have shape [1, 14], expected [batch, positions, vocabulary]"},
      {"logits_empty", "da", "decoder logits have shape [1, 0, 14], expected [batch, positions, vocabulary]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = load(c.folder);
    ASSERT_TRUE(model);
    // The second attempt uses the same model object and must give the same error, which shows that
    // a failed run leaves no state behind that changes the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto text = model->transcribe(audio, c.language);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message, c.error);
    }
  }
}

// Copies the "words" folder and breaks it file by file; fixing one fault at a time shows each
// load step's error in the order the steps run.
TEST_F(TolmarModelTest, LoadErrorsComeInStepOrder) {
  // A separate scratch folder, because the shared "words" folder must stay intact: it is also the
  // source of the good files that the fixes copy back.
  ScratchDir scratch;
  const fs::path good = dir_->path() / "words";
  const fs::path dir = scratch.path() / "broken";
  fs::copy(good, dir);
  // Wraps the given pairs in the nesting the loader reads them from, so each step spells out only
  // the keys it is about.
  auto config = [](const std::string& dict) { return R"({"transf_decoder": {"config_dict": {)" + dict + "}}}"; };
  fs::remove(dir / "encoder.onnx.data");
  fs::remove(dir / "config.json");
  // A directory named config.json must count as a missing file, so the first error lists it beside
  // the deleted weights. A plain existence check would let it through.
  fs::create_directories(dir / "config.json");
  write_file(dir / "encoder.onnx", "not a graph");
  write_file(dir / "decoder.int8.onnx", "not a graph");
  brisel_core::test_support::write_npy_f32(dir / "mel_filters.npy", 128, 201, std::vector<float>(128 * 201, 0.5f));
  write_file(dir / "generation_config.json", "{");
  write_file(dir / "tokenizer.json", R"({"model": {"vocab": {"a": -1}}})");

  // Each entry names the error expected before its fix runs, and the fix must clear just that
  // fault. Some fixes plant the next one: "[1," makes config.json present but unparsable, which
  // shows only after the graphs, filters and generation config have passed. Likewise the string
  // "3" for eos_token_id parses as JSON and fails only at the last step, so reordering entries
  // breaks the chain.
  const struct {
    std::string error;  // empty: the reader's own text, without causes
    std::function<void()> fix;
  } steps_in_order[] = {
      {"tolmar model files missing in " + dir.string() + ": encoder.onnx.data, config.json",
       [&] {
         fs::copy_file(good / "encoder.onnx.data", dir / "encoder.onnx.data");
         // The directory has to go first, since a file cannot be written under a name that a
         // directory holds.
         fs::remove(dir / "config.json");
         write_file(dir / "config.json", "[1,");
       }},
      {"load tolmar encoder", [&] { fs::copy_file(good / "encoder.onnx", dir / "encoder.onnx", fs::copy_options::overwrite_existing); }},
      {"load tolmar decoder",
       [&] { fs::copy_file(good / "decoder.int8.onnx", dir / "decoder.int8.onnx", fs::copy_options::overwrite_existing); }},
      {"mel filters have 201 bins, expected 257",
       [&] { fs::copy_file(good / "mel_filters.npy", dir / "mel_filters.npy", fs::copy_options::overwrite_existing); }},
      {"", [&] { write_file(dir / "generation_config.json", R"({"eos_token_id": "3"})"); }},
      {"", [&] { write_file(dir / "config.json", config(R"("num_layers": 4.0, "num_attention_heads": 0)")); }},
      {"decoder num_layers", [&] { write_file(dir / "config.json", config(R"("num_layers": 2, "num_attention_heads": 0)")); }},
      {"decoder heads", [&] { write_file(dir / "config.json", config(R"("num_layers": 2, "num_attention_heads": 2)")); }},
      {"decoder hidden_size",
       [&] { write_file(dir / "config.json", config(R"("num_layers": 2, "num_attention_heads": 2, "hidden_size": 7)")); }},
      {"parse tokenizer.json", [&] { fs::copy_file(good / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing); }},
      {"decoder_start_token_id", [&] { write_file(dir / "generation_config.json", R"({"decoder_start_token_id": -5, "eos_token_id": "3"})"); }},
      {"eos_token_id", [&] { write_file(dir / "generation_config.json", R"({"decoder_start_token_id": -5, "eos_token_id": 3})"); }},
  };
  for (const auto& step : steps_in_order) {
    SCOPED_TRACE(step.error);
    auto model = TolmarModel::load(dir);
    ASSERT_FALSE(model.has_value());
    if (step.error.empty()) {
      EXPECT_FALSE(model.error().message.empty());
      EXPECT_TRUE(model.error().causes.empty());
    } else {
      EXPECT_EQ(model.error().message, step.error);
    }
    // These steps wrap an error from a lower layer, which must survive as the single cause under
    // the step's own message.
    if (step.error.starts_with("load tolmar") || step.error == "parse tokenizer.json") {
      EXPECT_EQ(model.error().causes.size(), 1u);
    }
    // Runs after the checks, so the next round sees the folder with this fault gone and the later
    // ones still in place.
    step.fix();
  }
  auto model = TolmarModel::load_with(dir, true);
  ASSERT_TRUE(model.has_value()) << model.error().chain();
  // A negative start id is taken as it stands; only a missing or wrongly typed id stops the load.
  EXPECT_EQ((*model)->decoder_start_token_id(), -5);
  EXPECT_EQ((*model)->head_width(), 3u);  // 7 / 2, the remainder dropped
}

// The features of spoken audio against NumPy's, computed by the test from the same samples and
// filters in double precision.
TEST(TolmarFeaturesReference, MatchNumPyOnSpeech) {
  ScratchDir dir;
  auto speech = brisel_core::test_support::speak("Hej, hvordan går det i dag?", dir.path());
  ASSERT_TRUE(speech.has_value()) << speech.error();
  // More than 16'000 samples means over 100 frames at a hop of 160, enough for the per-band mean
  // and deviation to be meaningful.
  ASSERT_GT(speech->size(), 16'000u);
  const std::size_t mels = 80;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(0.0f, 0.02f);
  std::vector<float> filters(mels * kBins);
  // Each band weighs a span of bins, zero on either side, like a real bank's triangles.
  for (std::size_t m = 0; m < mels; ++m) {
    // Band m covers bins 2m to 2m + 39, so neighbours overlap by 38 bins. The last band, 79, ends
    // at bin 197, within the 257 available; the min matters only if the band count grows.
    for (std::size_t k = 2 * m; k < std::min(kBins, 2 * m + 40); ++k) filters[m * kBins + k] = d(gen);
  }
  brisel_core::test_support::write_npy_f32(dir.path() / "filters.npy", mels, kBins, filters);
  {
    // The inner scope closes the stream, so all samples are on disk before the script reads them.
    // The format is bare float32 in host byte order, which np.fromfile expects.
    std::ofstream out(dir.path() / "samples.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(speech->data()), static_cast<std::streamsize>(speech->size() * 4));
  }
  // The 400-point window sits in the middle of 512 points, (512 - 400) / 2 = 56. Its values are
  // rounded to their upper 16 bits, ties to even: a lower half of 0x8000 plus 0x7FFF gives 0xFFFF
  // and carries nothing when bit 16 is 0, but the extra 1 makes it carry when bit 16 is 1. The
  // signal is pre-emphasised and padded with 256 zeros on each side. For N = 16000 there are F =
  // 101 frames, of which V = 100 enter the mean and deviation; the last is set to zero.
  static constexpr const char* kReference = R"(
import sys
import numpy as np
d = sys.argv[1]
x = np.fromfile(d + "/samples.f32", dtype=np.float32)
fb = np.load(d + "/filters.npy").astype(np.float64)
n = np.arange(400, dtype=np.float32)
w = (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.2831855) * n / np.float32(399))).astype(np.float32)
bits = w.view(np.uint32)
bits = ((bits + np.uint32(0x7FFF) + ((bits >> 16) & np.uint32(1))) & np.uint32(0xFFFF0000)).astype(np.uint32)
window = np.zeros(512)
window[56:456] = bits.view(np.float32)
N = len(x)
b = np.zeros(N + 512)
b[256] = x[0]
b[257:256 + N] = x[1:].astype(np.float64) - np.float64(np.float32(0.97)) * x[:-1].astype(np.float64)
F = N // 160 + 1
V = F - 1
frames = np.stack([b[160 * t:160 * t + 512] * window for t in range(F)])
power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
feat = np.log(power @ fb.T + 2.0 ** -24).T
mu = feat[:, :V].mean(axis=1, keepdims=True)
sd = np.sqrt(((feat[:, :V] - mu) ** 2).sum(axis=1, keepdims=True) / (V - 1)) + 1e-5
feat[:, :V] = (feat[:, :V] - mu) / sd
feat[:, V] = 0
feat.astype(np.float32).tofile(d + "/reference.f32")
)";
  // With -c, Python puts "-c" in sys.argv[0], so the folder arrives as sys.argv[1]. The program
  // path is passed again as the first argument by convention.
  const std::vector<std::string> args{"/usr/bin/python3", "-c", kReference, dir.path().string()};
  auto run = brisel_core::process::run(args[0], args, {});
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->success()) << run->stderr_text;

  // The filters come back through the model's own reader instead of from the vector above, so the
  // comparison covers that reader too.
  auto npy = read_npy_f32_2d(dir.path() / "filters.npy");
  ASSERT_TRUE(npy.has_value());
  const Frontend frontend{npy->values, mels, padded_window()};
  // The form this processor takes, and the four-frame form of processors without AVX2.
  for (auto features_of : {&log_mel_features, &log_mel_features_in_fours}) {
    const Features features = features_of(frontend, *speech);
    // Both sides hold bands as rows and frames as columns; tofile writes row by row even for the
    // transposed array. A reference shorter than the features fails the byte count check below.
    std::vector<float> reference(features.values.size());
    {
      std::ifstream in(dir.path() / "reference.f32", std::ios::binary);
      in.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * 4));
      ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(reference.size() * 4));
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      // Normalised values are of order one; float32 sums over thousands of frames keep about 1e-4.
      const float tolerance = 1e-3f * std::max(1.0f, std::abs(reference[i]));
      ASSERT_NEAR(features.values[i], reference[i], tolerance) << "band " << i / features.frames << " frame " << i % features.frames;
      worst = std::max(worst, std::abs(features.values[i] - reference[i]));
    }
    // Stores the largest difference in the test report under a name for each form, so drift can be
    // seen while it is still within tolerance.
    RecordProperty(features_of == &log_mel_features ? "worst_difference" : "worst_difference_in_fours", std::to_string(worst));
  }
}

}  // namespace tolmar_model_integration_test
}  // namespace
