// ParakeetModel on the real ONNX Runtime, over tiny graphs with the real names and types that
// pass values through: each test writes into the waveform the logits every decoder step must see
// (support/parakeet_graphs.h), so the decoding rules, the fed-back state and previous token, and
// the handling of odd graphs all show in the recognised tokens.

#include "engines/parakeet/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>

#include "log/log.h"
#include "log/scope.h"
#include "support/parakeet_graphs.h"
#include "support/scratch_dir.h"

namespace {
namespace parakeet_model_integration_test {

namespace fs = std::filesystem;
using namespace brisel_core::engines::parakeet::model;
using brisel_core::test_support::ParakeetGraphs;
using brisel_core::test_support::ParakeetWaveform;
using brisel_core::test_support::ScratchDir;

// The id of "<blk>" in the vocabulary the fixture writes. It also stands as the previous token of
// an utterance's first step, and it is what a waveform's unwritten blocks give.
constexpr std::int32_t kBlank = 5;
// These ids must match the numbers in the vocabulary the fixture writes. The hello, world and über
// entries begin with U+2581, which comes out as a space, while the comma and "s" have none and so
// join the word before them: "hello, worlds".
constexpr std::int32_t kHello = 0, kComma = 1, kWorld = 2, kS = 3, kUber = 4;
// Enough blocks that every (emitted, previous) pair of these tests has its own.
constexpr std::size_t kBlocks = 42;

// What the model logs, as "<level> <message>".
class Logs {
 public:
  // Compares whole lines, level included, so a message that differs by one character counts as 0
  // and no longer line is taken for a shorter one.
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  // Mutable so that the const count() can take the same lock as the sink.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Last, so that it ends first: no line reaches the sink once the lines are gone.
  brisel_core::log::Scope scope_{"info,brisel_core::engines::parakeet::model=trace",
                                 [this](brisel_core::log::Level level, std::string_view target, std::string_view message) {
                                   // The filter string gives info as the general level beside
                                   // trace for the model, so lines of other targets are dropped
                                   // here and the counts concern the model alone.
                                   if (target != "brisel_core::engines::parakeet::model") return;
                                   std::string line(brisel_core::log::level_name(level));
                                   // Lower case gives the "info ..." and "trace ..." form the
                                   // tests compare with. The character goes through unsigned char
                                   // because std::tolower is undefined for negative values.
                                   std::transform(line.begin(), line.end(), line.begin(),
                                                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                                   std::lock_guard lock(mutex_);
                                   lines_.push_back(line + " " + std::string(message));
                                 }};
};

// Writes the graph sets once for the whole suite and shares them between tests. A test that needs
// a changed folder works on a copy_of() one, since a change in place would reach the tests that
// run after it.
class ParakeetModelTest : public testing::Test {
 protected:
  // A pointer, so that the directory's lifetime runs from SetUpTestSuite to TearDownTestSuite and
  // does not stretch to the end of the program.
  static inline ScratchDir* dir_ = nullptr;
  static inline std::map<std::string, ParakeetGraphs> sets_;

  // Collects the variants first, writes their graphs in one call, then puts the same vocabulary
  // into each folder. A failed write returns at the ASSERT, before any vocabulary is written.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // The change runs after the folder and block count are set and before the copy goes into
    // sets_, so a variant states just what differs from the defaults. The name serves as both map
    // key and folder name.
    auto add = [](const std::string& name, std::function<void(ParakeetGraphs&)> change) {
      ParakeetGraphs g;
      g.folder = dir_->path() / name;
      g.blocks = kBlocks;
      change(g);
      sets_[name] = g;
    };
    using G = ParakeetGraphs;
    // The defaults, with five duration logits per step: the decoding cases on this set choose
    // durations from 0 to 4.
    add("main", [](G&) {});
    add("no-durations", [](G& g) { g.durations = 0; });
    add("one-duration", [](G& g) { g.durations = 1; });
    add("long-lengths", [](G& g) { g.length_extra = 5; });
    add("no-features-lens", [](G& g) { g.features_lens = false; });
    add("joint-batch-2", [](G& g) { g.joint_batch = G::JointBatch::FixedTwo; });
    add("joint-batch-dynamic", [](G& g) { g.joint_batch = G::JointBatch::DynamicTwo; });
    add("state-rank-2", [](G& g) { g.state = G::State::RankTwo; });
    add("state-dynamic", [](G& g) { g.state = G::State::DynamicFirst; });
    add("state-missing", [](G& g) { g.state = G::State::MissingSecond; });
    // Has its encoder and decoder under the names without "int8", which is what the fallback of a
    // quantized load needs.
    add("plain", [](G& g) { g.plain = true; });
    std::vector<ParakeetGraphs> all;
    for (const auto& [name, g] : sets_) all.push_back(g);
    auto written = brisel_core::test_support::write_parakeet_graphs(all);
    ASSERT_TRUE(written) << written.error();
    for (const auto& [name, g] : sets_) {
      // Each entry is a token's text, a space and its id. The über literal is split after \xBC
      // because the "be" that follows are hex digits too and would be read as part of the escape.
      brisel_core::test_support::write_parakeet_vocab(
          g.folder, {"\xE2\x96\x81hello 0", ", 1", "\xE2\x96\x81world 2", "s 3", "\xE2\x96\x81\xC3\xBC" "ber 4", "<blk> 5"});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    sets_.clear();
  }

  // at() throws for an unknown name, so a mistyped set fails at once and adds no empty entry to
  // the shared map.
  static const ParakeetGraphs& set(const std::string& name) { return sets_.at(name); }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. A failed load is
  // recorded and gives null, so callers check the pointer before they use it. Tests that expect a
  // refusal call new_with directly, as this helper would count it as a failure.
  static std::unique_ptr<ParakeetModel> load(const fs::path& folder, bool quantized = true) {
    auto model = ParakeetModel::new_with(folder, quantized, false);
    EXPECT_TRUE(model) << (model ? "" : model.error().display() + ": " + model.error().cause);
    return model ? std::move(*model) : nullptr;
  }

  // A copy of a graph set's folder, to change.
  static fs::path copy_of(const std::string& name, const fs::path& to) {
    fs::copy(set(name).folder, to, fs::copy_options::recursive);
    return to;
  }
};

TEST_F(ParakeetModelTest, OpensTheInt8GraphsWhenAskedAndLogsTheChoice) {
  Logs logs;
  ASSERT_TRUE(load(set("main").folder));
  // The asked-for int8 shows in the encoder and decoder lines, while the feature graph's line
  // below has neither "quantized" nor an int8 name.
  EXPECT_EQ(logs.count("info Loading quantized Parakeet model from encoder-model.int8.onnx..."), 1u);
  EXPECT_EQ(logs.count("info Loading quantized Parakeet model from decoder_joint-model.int8.onnx..."), 1u);
  EXPECT_EQ(logs.count("info Loading Parakeet model from nemo128.onnx..."), 1u);
  EXPECT_EQ(logs.count("info Parakeet Model 'encoder-model.int8.onnx' input: name=audio_signal, type=Tensor { ty: float32, dimensions: "
                       "[batch, 1280, frames] }"),
            1u);
  EXPECT_EQ(logs.count("info Parakeet Model 'decoder_joint-model.int8.onnx' input: name=targets, type=Tensor { ty: int32, dimensions: "
                       "[batch, 1] }"),
            1u);
  // The count includes the blank: ids 0 to 5 make 6 tokens.
  EXPECT_EQ(logs.count("info Loaded Parakeet vocabulary with 6 tokens, blank_idx=5"), 1u);

  // Asked for int8 where there is none: the plain graphs, with a note for each.
  ASSERT_TRUE(load(set("plain").folder));
  // The first load found its int8 graphs, so the single line counted here comes from the second.
  EXPECT_EQ(logs.count("info Quantized model not found, loading regular Parakeet model from encoder-model.onnx..."), 1u);
  EXPECT_EQ(logs.count("info Quantized model not found, loading regular Parakeet model from decoder_joint-model.onnx..."), 1u);

  // Both present: the flag decides which opens (the plain ones here cannot be read).
  ScratchDir dir;
  // Starts with the int8 graphs alone; the loop below adds the plain names with text that is no
  // graph. Loading with the flag on then succeeds just because the plain files are not the ones
  // opened.
  const fs::path both = copy_of("main", dir.path() / "both");
  for (const char* plain : {"encoder-model.onnx", "decoder_joint-model.onnx"}) std::ofstream(both / plain) << "not a graph";
  EXPECT_TRUE(load(both, true));
  auto refused = ParakeetModel::new_with(both, false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("ORT error: ")) << refused.error().display();
  // Still 1 after the earlier load of the "plain" set, because that one logged the longer
  // "Quantized model not found, ..." line, which a whole-line comparison keeps apart.
  EXPECT_EQ(logs.count("info Loading Parakeet model from encoder-model.onnx..."), 1u);
}

TEST_F(ParakeetModelTest, RefusesFoldersItCannotUse) {
  ScratchDir dir;
  // The feature graph is only ever "nemo128.onnx", whatever the quantization.
  const fs::path renamed = copy_of("main", dir.path() / "renamed");
  // The load below asks for int8, so a reader that applied the suffix to the feature graph as well
  // would find this file and wrongly succeed.
  fs::rename(renamed / "nemo128.onnx", renamed / "nemo128.int8.onnx");
  const fs::path no_vocab = copy_of("main", dir.path() / "no-vocab");
  fs::remove(no_vocab / "vocab.txt");

  // The runtime's failures carry its own reason after "ORT error: ", which names the file.
  const std::pair<fs::path, std::string> cases[] = {
      {renamed, "ORT error: "},
      {no_vocab, "I/O error"},
      {dir.path() / "absent", "ORT error: "},
      // A joint output declared with a batch of two can never give one step's logits.
      {set("joint-batch-2").folder, "Array shape error"},
  };
  // An expected text ending in ": " is a prefix, after which some reason must follow. Other texts
  // must equal the whole display string.
  for (const auto& [folder, text] : cases) {
    auto model = ParakeetModel::new_with(folder, true, false);
    ASSERT_FALSE(model) << folder;
    if (text.ends_with(": ")) {
      EXPECT_TRUE(model.error().display().starts_with(text)) << model.error().display();
      EXPECT_GT(model.error().display().size(), text.size());
    } else {
      EXPECT_EQ(model.error().display(), text) << folder;
    }
  }
}

// One utterance and what it must decode to. The graphs member names a set of the fixture, and
// timestamps are in seconds at 0.08 per encoder frame, so frame 12 gives 0.96.
struct DecodeCase {
  const char* name;
  const char* graphs;
  std::size_t frames;
  // Fills in the steps that matter. The arguments of emit and set begin with the frame, the number
  // of tokens emitted so far and the previous token; a step whose combination was not written sees
  // a blank.
  std::function<void(ParakeetWaveform&)> write;
  std::vector<std::string> tokens;
  std::vector<float> timestamps;
  std::string text;
  // Compared exactly, so it is given just where the score is exactly 0 or 1. An empty list leaves
  // the range check alone.
  std::vector<float> probabilities{};  // checked when given
};

TEST_F(ParakeetModelTest, DecodesTokensAndDurationsAsTheStepsSeeThem) {
  // In the NaN case the token logits are 1, NaN, 0.5, 0, 0, 0. NaN replaces 1, 0.5 replaces NaN,
  // and the zeros do not beat 0.5, so token 2, " world", is chosen.
  const float nan = std::nanf("");
  const DecodeCase cases[] = {
      {"only blanks", "main", 4, [](ParakeetWaveform&) {}, {}, {}, ""},
      {"duration 0 three times stays on the frame, then moves on", "main", 3,
       [](ParakeetWaveform& w) {
         // Each emitted token raises the count and becomes the previous token, so the steps chain:
         // (0, blank), (1, hello), (2, comma). After the third the decoder moves to frame 1 with
         // (3, world), which gives "s" at 0.08.
         w.emit(0, 0, kBlank, kHello, 0);
         w.emit(0, 1, kHello, kComma, 0);
         w.emit(0, 2, kComma, kWorld, 0);
         w.emit(0, 3, kWorld, kUber, 1);  // a fourth step at frame 0 would read this
         w.emit(1, 3, kWorld, kS, 1);
       },
       {" hello", ",", " world", "s"}, {0.0f, 0.0f, 0.0f, 0.08f}, "hello, worlds"},
      {"duration 2 at frame 10 skips to frame 12", "main", 13,
       [](ParakeetWaveform& w) {
         // 10 + 2 = 12, so the über at frame 11 is a trap that shows if the skip is ignored. The
         // times are 10 × 0.08 = 0.8 and 12 × 0.08 = 0.96.
         w.emit(10, 0, kBlank, kHello, 2);
         w.emit(11, 1, kHello, kUber, 1);
         w.emit(12, 1, kHello, kWorld, 1);
       },
       {" hello", " world"}, {0.8f, 0.96f}, "hello world"},
      {"a blank with duration 0 moves one frame, with 3 three frames", "main", 6,
       [](ParakeetWaveform& w) {
         // Frame 0 moves on to 1 despite its duration 0, and frame 1 jumps by 3 to 4, past the two
         // über traps. Blanks change neither the count nor the previous token, so every block here
         // is still (0, blank).
         w.set(0, 0, kBlank, {0, 0, 0, 0, 0, 10}, {10, 0, 0, 0, 0});
         w.set(1, 0, kBlank, {0, 0, 0, 0, 0, 10}, {0, 0, 0, 10, 0});
         w.emit(2, 0, kBlank, kUber, 1);
         w.emit(3, 0, kBlank, kUber, 1);
         w.emit(4, 0, kBlank, kHello, 1);
       },
       {" hello"}, {0.32f}, "hello"},
      {"without duration logits a frame gives at most three tokens", "no-durations", 2,
       [](ParakeetWaveform& w) {
         // The fourth block at frame 0 must go unread. Frame 1 is then reached with (3, s), which
         // was not written and so gives a blank.
         w.emit(0, 0, kBlank, kHello);
         w.emit(0, 1, kHello, kWorld);
         w.emit(0, 2, kWorld, kS);
         w.emit(0, 3, kS, kUber);
       },
       {" hello", " world", "s"}, {0.0f, 0.0f, 0.0f}, "hello worlds"},
      {"one duration logit counts as none", "one-duration", 2,
       [](ParakeetWaveform& w) {
         w.emit(0, 0, kBlank, kHello);
         w.emit(0, 1, kHello, kWorld);
         w.emit(0, 2, kWorld, kS);
         w.emit(0, 3, kS, kUber);
       },
       {" hello", " world", "s"}, {0.0f, 0.0f, 0.0f}, "hello worlds"},
      {"ties go to the later token and the later duration", "main", 3,
       [](ParakeetWaveform& w) {
         // Tokens 1 and 2 tie at 5 and the later, " world", wins. Durations 1 and 2 tie at 9 and 2
         // wins, so frame 1 with its über is skipped and the comma comes at 2 × 0.08 = 0.16.
         w.set(0, 0, kBlank, {0, 5, 5, 0, 0, 0}, {0, 9, 9, 0, 0});
         w.emit(1, 1, kWorld, kUber, 1);
         w.emit(2, 1, kWorld, kComma, 1);
       },
       {" world", ","}, {0.0f, 0.16f}, "world,"},
      {"a NaN takes the lead and gives it up; its token scores 0", "main", 1,
       [nan](ParakeetWaveform& w) { w.set(0, 0, kBlank, {1, nan, 0.5f, 0, 0, 0}, {0, 9, 0, 0, 0}); },
       {" world"}, {0.0f}, "world", {0.0f}},
      {"a logit that dwarfs the rest scores exactly 1", "main", 1,
       [](ParakeetWaveform& w) { w.set(0, 0, kBlank, {1000, 0, 0, 0, 0, 0}, {0, 9, 0, 0, 0}); },
       {" hello"}, {0.0f}, "hello", {1.0f}},
      {"an encoded length past the frames is cut to them", "long-lengths", 2,
       [](ParakeetWaveform& w) { w.emit(1, 0, kBlank, kUber, 1); },
       {" \xC3\xBC" "ber"}, {0.08f}, "\xC3\xBC" "ber"},
  };
  // Keeps one model per graph set, so most cases run on a model that has already transcribed
  // others and would show anything left over from them.
  std::map<std::string, std::unique_ptr<ParakeetModel>> models;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexing adds a null pointer at a set's first use, and the reference lets the next line fill
    // that entry in place.
    auto& model = models[c.graphs];
    if (!model) model = load(set(c.graphs).folder);
    ASSERT_TRUE(model);
    ParakeetWaveform wave(set(c.graphs), c.frames, kBlank);
    c.write(wave);
    auto result = model->transcribe_samples(wave.samples());
    ASSERT_TRUE(result) << result.error().display() << ": " << result.error().cause;
    EXPECT_EQ(result->tokens, c.tokens);
    EXPECT_EQ(result->text, c.text);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(result->timestamps.size(), c.timestamps.size());
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) EXPECT_FLOAT_EQ(result->timestamps[i], c.timestamps[i]) << i;
    ASSERT_EQ(result->probabilities.size(), c.tokens.size());
    // A NaN fails this too, because both of its comparisons are false.
    for (float p : result->probabilities) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    if (!c.probabilities.empty()) {
      EXPECT_EQ(result->probabilities, c.probabilities);
    }
  }
}

TEST_F(ParakeetModelTest, ShortOrSilentAudioRunsNoStepOrDecodesNothing) {
  auto model = load(set("main").folder);
  ASSERT_TRUE(model);
  // Under one encoder frame there is nothing to recognise: the empty result without any graph run
  // (what a graph makes of no samples or one is its maker's), and the zero-tokens line as for any
  // utterance that decodes to nothing. 99 and 100 ms hold one frame, whose step is blank.
  const auto one_frame = ParakeetWaveform(set("main"), 1, kBlank).samples();
  const struct {
    const char* name;
    std::size_t samples;
    std::size_t frames;
  } cases[] = {{"no samples", 0, 0}, {"one sample", 1, 0}, {"a sample short of a frame", kMinSamples - 1, 0}, {"99 ms", 1'584, 1},
               {"100 ms", 1'600, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes at most the samples the one-frame waveform has; the resize then pads with silence up
    // to the case's length. At 16 samples per millisecond, 99 ms is 1,584 samples and 100 ms is
    // 1,600.
    std::vector<float> audio(one_frame.begin(), one_frame.begin() + std::min(c.samples, one_frame.size()));
    audio.resize(c.samples, 0.0f);
    // New for each case, so the counts below start from zero.
    Logs logs;
    auto result = model->transcribe_samples(std::move(audio));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->text.empty() && result->tokens.empty() && result->timestamps.empty() && result->probabilities.empty());
    const std::size_t graphs_run = c.frames > 0 ? 1 : 0;
    EXPECT_EQ(logs.count("trace Running Parakeet preprocessor inference..."), graphs_run);
    EXPECT_EQ(logs.count("trace Running Parakeet encoder inference..."), graphs_run);
    // A blank ends its frame after one step, so the number of decoder runs equals the number of
    // frames.
    EXPECT_EQ(logs.count("trace Running Parakeet decoder inference..."), c.frames);
    EXPECT_EQ(logs.count("debug Parakeet decoded zero tokens (all blank) for audio with " + std::to_string(c.frames) +
                         " encoding timesteps - audio may be too short or low energy"),
              1u);
  }

  // Silence longer than one frame still costs a decoder step per frame: 4 frames, 4 runs, no
  // token.
  Logs logs;
  ParakeetWaveform blanks(set("main"), 4, kBlank);
  auto silent = model->transcribe_samples(blanks.samples());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->text.empty() && silent->tokens.empty());
  EXPECT_EQ(logs.count("trace Running Parakeet decoder inference..."), 4u);
  EXPECT_EQ(logs.count("debug Parakeet decoded zero tokens (all blank) for audio with 4 encoding timesteps - audio may be too short or "
                       "low energy"),
            1u);
}

TEST_F(ParakeetModelTest, EveryRowOfABatchStartsFromAFreshState) {
  auto model = load(set("main").folder);
  ASSERT_TRUE(model);
  // Both rows have 2 frames and so the same number of samples, which the shared row length of the
  // batch array needs.
  ParakeetWaveform first(set("main"), 2, kBlank), second(set("main"), 2, kBlank);
  // Leaves the first row at two emitted tokens with world as the previous one, the very
  // combination the trap in the second row is written for.
  first.emit(0, 0, kBlank, kHello, 1);
  first.emit(1, 1, kHello, kWorld, 1);
  second.emit(0, 0, kBlank, kS, 1);
  // Carried over from the first row, the state and the previous token would pick this block.
  second.emit(0, 2, kWorld, kUber, 1);
  // Holds the first row's samples, to which the next line appends the second's, giving the 2 × n
  // values the shape declares. Both lengths passed to recognize_batch are the full n, so neither
  // row has padding.
  FloatArray waveforms{{2, static_cast<std::int64_t>(first.samples().size())}, first.samples()};
  waveforms.data.insert(waveforms.data.end(), second.samples().begin(), second.samples().end());
  const auto n = static_cast<std::int64_t>(first.samples().size());
  auto results = model->recognize_batch(waveforms, Int64Array{{2}, {n, n}});
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].text, "hello world");
  EXPECT_EQ((*results)[1].text, "s");
}

// These sets load without complaint and fail once audio runs through them, unlike "joint-batch-2",
// which is refused at load. That is why the load is asserted first and the error is taken from
// transcribe_samples.
TEST_F(ParakeetModelTest, GraphsOfAnotherShapeFailTheRecognitionWithTheirError) {
  const std::pair<const char*, const char*> cases[] = {
      {"no-features-lens", "Model output not found: features_lens"},
      // A dynamic batch axis cannot be refused at load; the step that sees two rows fails.
      {"joint-batch-dynamic", "Array shape error"},
      {"state-rank-2", "Array shape error"},
      {"state-dynamic", "Array shape error"},
      {"state-missing", "Model input not found: input_states_2"},
  };
  for (const auto& [graphs, text] : cases) {
    SCOPED_TRACE(graphs);
    auto model = load(set(graphs).folder);
    ASSERT_TRUE(model);
    ParakeetWaveform wave(set(graphs), 2, kBlank);
    auto result = model->transcribe_samples(wave.samples());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), text);
  }
}

}  // namespace parakeet_model_integration_test
}  // namespace
