// The Danish engine's own cost, in two parts:
//
// - features: log_mel_features of one 30 s window (3,001 frames, 128 triangular mel bands) beside a bare
//   FFTW loop over the same 3,001 frames (window, one planned 512-point transform, power
//   spectrum) and nothing else; once as this processor computes them, once in the four-lane form
//   of processors without AVX2;
// - decoding: transcribe_window of a 320-sample window on tiny graphs whose decoder never gives
//   the end token (one encoder run, then all 448 decoder steps, the self-attention cache of
//   4 layers x 6 heads x 64 growing by one position per step) beside a bare ONNX Runtime loop over
//   the same graphs with the same session options, the caches fed back as the runtime returned
//   them and the greedy choice read in place.
//
// Each iteration runs both sides in alternating order; the ratio ours / bare is taken per
// iteration. Prints the median ratio with its spread for each part.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engines/onnx_runtime.h"
#include "engines/tolmar/features.h"
#include "engines/tolmar/model.h"
#include "support/scratch_dir.h"
#include "support/tolmar_model.h"
#include "quantile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brisel_core::engines::tolmar::model;

// Must be the same for the filter bank, the fixture's graphs and the feature tensor handed to the
// bare encoder.
constexpr std::size_t kMels = 128;
constexpr std::size_t kVocab = 1024;

// The generator starts from a fixed seed, so each run of the program measures the same samples,
// all between -0.5 and 0.5.
std::vector<float> noise(std::size_t n) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

// A filter bank shaped like a model's: 128 triangles over mel-spaced centres, zero elsewhere.
std::vector<float> triangular_bank() {
  // The two lambdas are inverses of each other, so edges spaced evenly in mel can be turned back
  // into Hz.
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> edges(kMels + 2);
  // There are two more edges than bands, because band m rises from edge m to m + 1 and falls to m
  // + 2. Dividing by 8000 and multiplying by 256 turns Hz into a fractional FFT bin: edge 0 is bin
  // 0, edge 129 is bin 256, and edge 1, about 13.8 Hz, is bin 0.44.
  for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = hz(mel(8000.0) * static_cast<double>(i) / static_cast<double>(kMels + 1)) / 8000.0 * 256.0;
  std::vector<float> bank(kMels * kBins, 0.0f);
  for (std::size_t m = 0; m < kMels; ++m) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double x = static_cast<double>(k);
      const double up = (x - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - x) / (edges[m + 2] - edges[m + 1]);
      // The lower of the two slopes, cut off at zero, makes the triangle. The lowest bands are
      // narrower than one bin and can miss every whole bin: band 0 spans bins 0 to 0.89, has
      // weight 0 at bin 0 and ends before bin 1, so its row is all zeros.
      bank[m * kBins + k] = static_cast<float>(std::max(0.0, std::min(up, down)));
    }
  }
  return bank;
}

// What the benchmarks share: the graphs' description and their folder, the frontend for direct
// feature calls, 30 s of noise and the loaded model.
struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::TolmarFixture graphs;
  Frontend frontend;
  std::vector<float> window = noise(kWindowSamples);
  std::unique_ptr<TolmarModel> model;
};

// Built by the first call and then reused, so both sides of a ratio work on the same graphs and
// samples. A failure to write or load the model prints the reason and ends the program.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    auto& g = made->graphs;
    g.folder = made->dir.path() / "tolmar" / "bench";
    g.n_mels = kMels;
    g.layers = 4;
    g.heads = 6;
    g.head_width = 64;
    // Fills the ids below the 11 special pieces: w0 to w1012 take 0 to 1012 and the specials 1013
    // to 1023, which makes 1024 in all. The piece list must stay as long as the logits row below.
    for (std::size_t i = 0; i + 11 < kVocab; ++i) g.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
    for (const char* special : {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|da|>", "<|pnc|>", "<|noitn|>",
                                "<|notimestamp|>", "<|nodiarize|>", "</s>", "<s>", "<pad>"}) {
      g.pieces.push_back(special);
    }
    // These ids follow from the order of the list above: "</s>" is 1013 + 8 = 1021 and "<s>" is
    // 1022. Adding or moving a special piece means changing them too.
    g.start_id = static_cast<std::int64_t>(kVocab - 2);
    g.end_id = static_cast<std::int64_t>(kVocab - 3);
    g.bad_token = 1;
    // Token 7 scores 10 and the others 0, so a greedy choice takes 7 and does not reach the end id
    // 1021. This is what keeps the decoder going to its step limit.
    std::vector<float> word(kVocab, 0.0f);
    word[7] = 10.0f;
    g.logits = {{word}, {word}};
    if (auto written = brisel_core::test_support::write_tolmar_models({g}); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      std::abort();
    }
    // The bank goes through a file in the model's folder, and the frontend below is built from the
    // values read back from it.
    brisel_core::test_support::write_npy_f32(g.folder / "mel_filters.npy", kMels, kBins, triangular_bank());
    auto filters = read_npy_f32_2d(g.folder / "mel_filters.npy");
    made->frontend = Frontend{filters->values, kMels, padded_window()};
    auto model = TolmarModel::load(g.folder);
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().chain().c_str());
      std::abort();
    }
    made->model = std::move(*model);
    return made;
  }();
  return *f;
}

// The floor of the features: the frames windowed, transformed and squared, with a plan made once.
class BareFft {
 public:
  // A real transform of 512 samples gives 512 / 2 + 1 = 257 complex bins. The plan is tied to
  // these two buffers, so they must stay in place until it is destroyed.
  BareFft() : in_(fftwf_alloc_real(kFftSize)), out_(fftwf_alloc_complex(kBins)) {
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in_, out_, FFTW_ESTIMATE);
  }
  ~BareFft() {
    fftwf_destroy_plan(plan_);
    fftwf_free(out_);
    fftwf_free(in_);
  }
  // Reads kFftSize samples from each multiple of kHop, so `padded` must hold at least (frames - 1)
  // * kHop + kFftSize samples. The returned sum only gives the caller a result to keep, so that
  // the work counts as used.
  float run(const std::vector<float>& padded, const std::array<float, kFftSize>& window, std::size_t frames) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) {
      const float* frame = padded.data() + kHop * t;
      for (std::size_t k = 0; k < kFftSize; ++k) in_[k] = frame[k] * window[k];
      fftwf_execute(plan_);
      for (std::size_t k = 0; k < kBins; ++k) power_[k] = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
      sum += power_[frames % kBins];
    }
    return sum;
  }

 private:
  float* in_;
  fftwf_complex* out_;
  fftwf_plan plan_;
  std::array<float, kBins> power_{};
};

// The floor of the decoding: the two graphs with the model's session options, fixed inputs, the
// caches handed back as they came, the greedy choice read in place.
class BareDecoder {
 public:
  explicit BareDecoder(const fs::path& folder) : encoder_(open(folder / "encoder.onnx")), decoder_(open(folder / "decoder.int8.onnx")) {}

  // Runs the encoder once, then the decoder until it picks `end_id` or reaches kMaxSteps, and
  // returns the number of tokens before the end token. The input tensors wrap the caller's and
  // local memory without copying it, so those buffers must outlive the runs that read them.
  std::size_t run(std::vector<float>& features, std::int64_t frames, std::int64_t valid, const std::vector<std::int64_t>& prompt,
                  std::int64_t end_id) {
    const std::int64_t feature_shape[] = {1, static_cast<std::int64_t>(kMels), frames};
    const std::int64_t one[] = {1};
    Ort::Value enc_in[] = {Ort::Value::CreateTensor<float>(memory_, features.data(), features.size(), feature_shape, 3),
                           Ort::Value::CreateTensor<std::int64_t>(memory_, &valid, 1, one, 1)};
    const char* enc_names[] = {"features", "length"};
    const char* enc_outs[] = {"cross_k", "cross_v"};
    auto cross = encoder_.Run(Ort::RunOptions{nullptr}, enc_names, enc_in, 2, enc_outs, 2);

    std::vector<std::int64_t> tokens = prompt, positions(prompt.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    float none = 0.0f;
    // Layers, batch, heads, past positions and head width. The cache starts with no past
    // positions, so `none` only supplies a valid address. The 4, 6 and 64 must match the fixture's
    // layers, heads and head_width.
    const std::int64_t empty[] = {4, 1, 6, 0, 64};
    Ort::Value self_k = Ort::Value::CreateTensor<float>(memory_, &none, 0, empty, 5);
    Ort::Value self_v = Ort::Value::CreateTensor<float>(memory_, &none, 0, empty, 5);
    const char* names[] = {"tokens", "positions", "self_k", "self_v", "cross_k", "cross_v"};
    const char* outs[] = {"logits", "new_self_k", "new_self_v"};
    std::size_t generated = 0;
    // The first step feeds the whole prompt at positions 0 onwards; each later step feeds only the
    // token just chosen, since the self-attention cache holds what came before.
    for (std::size_t step = 1; step <= kMaxSteps; ++step) {
      const std::int64_t shape[] = {1, static_cast<std::int64_t>(tokens.size())};
      Ort::Value in[] = {Ort::Value::CreateTensor<std::int64_t>(memory_, tokens.data(), tokens.size(), shape, 2),
                         Ort::Value::CreateTensor<std::int64_t>(memory_, positions.data(), positions.size(), shape, 2), std::move(self_k),
                         std::move(self_v), std::move(cross[0]), std::move(cross[1])};
      auto result = decoder_.Run(Ort::RunOptions{nullptr}, names, in, 6, outs, 3);
      // The encoder's output was moved into `in`, which ends with this pass of the loop, so it is
      // taken back here for the next step.
      cross[0] = std::move(in[4]);
      cross[1] = std::move(in[5]);
      const auto logits_shape = result[0].GetTensorTypeAndShapeInfo().GetShape();
      // Only the last position's row predicts the next token. If the first step returns ten rows
      // of 1024, the row starts at float 9 * 1024 = 9216; with a single row the offset is 0.
      const float* row = result[0].GetTensorData<float>() + (logits_shape[1] - 1) * logits_shape[2];
      const auto token = static_cast<std::int64_t>(std::max_element(row, row + logits_shape[2]) - row);
      if (token == end_id) break;
      ++generated;
      tokens.assign(1, token);
      // Fits a prompt of ten tokens, which takes positions 0 to 9: the token chosen in step 1 goes
      // in at 10, the next at 11. A prompt of another length needs another offset.
      positions.assign(1, static_cast<std::int64_t>(9 + step));
      // Moving the handles passes the grown cache to the next step without copying its data.
      self_k = std::move(result[1]);
      self_v = std::move(result[2]);
    }
    return generated;
  }

 private:
  // Has to keep the same options as the model's own sessions, threads included; otherwise the
  // ratio would also measure the difference in settings.
  static Ort::Session open(const fs::path& file) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(2);
    options.AppendExecutionProvider_CPU(1);
    return Ort::Session(brisel_core::engines::onnx_environment(), file.c_str(), options);
  }
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  Ort::Session encoder_;
  Ort::Session decoder_;
};

// Kept outside the benchmark functions so that main can print them after the runs. One stays empty
// when its benchmark did not run.
std::vector<double> feature_ratios;
std::vector<double> four_frame_ratios;
std::vector<double> decoder_ratios;

// Times both callables in each iteration and swaps which goes first, so that neither side always
// finds the caches warmed by the other. A ratio above 1 means ours is slower: 12 ms against 10 ms
// gives 1.2.
template <typename Ours, typename Bare>
void alternate(benchmark::State& state, std::vector<double>& ratios, Ours ours, Bare bare) {
  ratios.clear();  // only the measured run counts, not the warm-up
  bool ours_first = true;
  for (auto _ : state) {
    double ours_s = 0, bare_s = 0;
    auto time_ours = [&] {
      const auto start = Clock::now();
      ours();
      ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto time_bare = [&] {
      const auto start = Clock::now();
      bare();
      bare_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (ours_first) {
      time_ours();
      time_bare();
    } else {
      time_bare();
      time_ours();
    }
    ours_first = !ours_first;
    // The benchmark's own table shows our side alone; the bare time appears only through the
    // ratio.
    state.SetIterationTime(ours_s);
    ratios.push_back(ours_s / bare_s);
  }
}

// The function under test is a template argument, so both feature variants share this setup.
// Padding, window and plan are made before timing starts.
template <Features (*Ours)(const Frontend&, std::span<const float>)>
void features_against_bare(benchmark::State& state, std::vector<double>& ratios) {
  auto& f = fixture();
  std::vector<float> padded(f.window.size() + kFftSize, 0.0f);
  // Half a transform of zeros in front centres frame 0 on the window's first sample; the 256 zeros
  // left at the end do the same for the last frame.
  std::copy(f.window.begin(), f.window.end(), padded.begin() + 256);
  BareFft bare;
  const auto window = padded_window();
  alternate(
      state, ratios, [&] { benchmark::DoNotOptimize(Ours(f.frontend, f.window)); },
      [&] { benchmark::DoNotOptimize(bare.run(padded, window, 3001)); });
}

void BM_Features30s(benchmark::State& state) { features_against_bare<&log_mel_features>(state, feature_ratios); }
void BM_FeaturesInFours30s(benchmark::State& state) { features_against_bare<&log_mel_features_in_fours>(state, four_frame_ratios); }

void BM_Decoder448Steps(benchmark::State& state) {
  auto& f = fixture();
  const std::span<const float> window = std::span(f.window).first(kMinWindowSamples);
  BareDecoder bare(f.graphs.folder);
  // Computed once, outside the timing: the bare side starts from ready features, while
  // transcribe_window is given the samples.
  auto features = log_mel_features(f.frontend, window);
  const auto prompt = f.model->prompt_ids("da").value();
  alternate(
      state, decoder_ratios,
      [&] {
        auto text = f.model->transcribe_window(window, "da");
        if (!text) std::abort();
      },
      [&] {
        // Any other count means the end token came early and the bare side did less work than
        // intended, so the ratio would be meaningless.
        if (bare.run(features.values, static_cast<std::int64_t>(features.frames), static_cast<std::int64_t>(features.valid), prompt,
                     f.model->end_token_id()) != kMaxSteps) {
          std::abort();
        }
      });
}

using bench::quantile;

// Prints nothing for a part that has no ratios, as when a filter on the command line leaves it
// out.
void print(const char* what, const std::vector<double>& ratios) {
  if (ratios.empty()) return;
  std::printf("%s (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n", what, ratios.size(), quantile(ratios, 0.5),
              quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0.0), quantile(ratios, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("tolmar_features_30s/ours_vs_bare_fftw", BM_Features30s)
      ->UseManualTime()
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tolmar_features_30s_in_fours/ours_vs_bare_fftw", BM_FeaturesInFours30s)
      ->UseManualTime()
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tolmar_decoder_448_steps/ours_vs_bare_onnxruntime", BM_Decoder448Steps)
      ->UseManualTime()
      ->Iterations(15)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  // Builds the shared fixture before any benchmark runs, so a setup failure shows at once and its
  // cost stays out of the benchmarks.
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print("Tolmar log-mel features / bare FFTW loop, one 30 s window", feature_ratios);
  print("Tolmar log-mel features in fours / bare FFTW loop, one 30 s window", four_frame_ratios);
  print("Tolmar window of 448 decoder steps / bare ONNX Runtime loop", decoder_ratios);
  return 0;
}
