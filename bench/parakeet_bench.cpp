// The Parakeet engine's own cost: transcribe_audio_scored over 60 s of audio on tiny graphs
// (support/parakeet_graphs.h: a 1,025-token vocabulary, five durations, 0.08 s frames, so 750
// encoder frames), beside a bare ONNX Runtime loop over the same graphs with the same session
// options that makes the same greedy decisions and nothing else (no copies of outputs, no token
// probabilities, no text). The graphs pass values through, so nearly all of the time is the
// runtime's per-run cost and what each side adds around it.
//
// Each iteration runs both, in alternating order, on the same audio; the ratio engine / bare is
// taken per iteration. Prints the median ratio with its spread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engines/onnx_runtime.h"
#include "parakeet_engine/parakeet_engine.h"
#include "support/parakeet_graphs.h"
#include "support/scratch_dir.h"
#include "quantile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace app_lib::parakeet_engine::parakeet_engine;
using brisel_core::test_support::ParakeetGraphs;
using brisel_core::test_support::ParakeetWaveform;

constexpr std::size_t kTokens = 1025;  // 1,024 word pieces and the blank
constexpr std::int32_t kBlank = 1024;
constexpr std::size_t kFrames = 750;   // 60 s of 0.08 s frames
constexpr std::size_t kDurations = 5;

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  ParakeetGraphs graphs;
  std::vector<float> audio;
  std::shared_ptr<ParakeetEngine> engine;
};

// Frames that decode like speech: a blank in most frames, a word piece in the others, durations
// mostly 1 or 2 and now and then 0 (another token at the same frame), over a little noise.
std::vector<float> speech_like(const ParakeetGraphs& graphs) {
  ParakeetWaveform wave(graphs, kFrames, kBlank);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<std::int32_t> piece(0, kBlank - 1);
  std::discrete_distribution<std::size_t> duration({10, 50, 25, 10, 5});
  std::bernoulli_distribution speaks(0.4);
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<float> tokens(kTokens), durations(kDurations);
    for (auto& x : tokens) x = noise(random);
    for (auto& x : durations) x = noise(random);
    tokens[static_cast<std::size_t>(speaks(random) ? piece(random) : kBlank)] += 12.0f;
    durations[duration(random)] += 12.0f;
    wave.set(f, 0, 0, tokens, durations);  // one block per frame: every step at the frame sees it
  }
  return wave.samples();
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    const fs::path folder = made->dir.path() / "parakeet" / "tiny";
    made->graphs.folder = folder;
    made->graphs.tokens = kTokens;
    made->graphs.durations = kDurations;
    if (auto written = brisel_core::test_support::write_parakeet_graphs({made->graphs}); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      std::abort();
    }
    std::vector<std::string> vocab;
    for (std::size_t i = 0; i < kBlank; ++i) vocab.push_back("\xE2\x96\x81w" + std::to_string(i) + " " + std::to_string(i));
    vocab.push_back("<blk> " + std::to_string(kBlank));
    brisel_core::test_support::write_parakeet_vocab(folder, vocab);
    made->audio = speech_like(made->graphs);

    ModelSpec spec{.name = "tiny", .speed = "", .description = "", .artifacts = {}, .base_url = "", .size_mb = 1, .quantization = QuantizationType::Int8};
    for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      spec.artifacts.push_back({file, fs::file_size(folder / file)});
    }
    made->engine = ParakeetEngine::new_with_models_dir(made->dir.path(), EngineOptions{.catalogue = {spec}}).value();
    made->engine->discover_models();
    if (!made->engine->load_model("tiny")) std::abort();
    return made;
  }();
  return *f;
}

// The floor: the three graphs with the engine's session options, inputs bound once to fixed
// buffers, outputs read in place.
class BareLoop {
 public:
  explicit BareLoop(const fs::path& folder)
      : preprocessor_(open(folder / "nemo128.onnx")), encoder_(open(folder / "encoder-model.int8.onnx")),
        joint_(open(folder / "decoder_joint-model.int8.onnx")) {}

  // The number of tokens emitted.
  std::size_t run(const std::vector<float>& audio) {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    const std::int64_t wave_shape[] = {1, n};
    const std::int64_t one_shape[] = {1};
    std::int64_t length = n;
    Ort::Value pre_in[] = {Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(audio.data()), audio.size(), wave_shape, 2),
                           Ort::Value::CreateTensor<std::int64_t>(memory_, &length, 1, one_shape, 1)};
    const char* pre_names[] = {"waveforms", "waveforms_lens"};
    const char* pre_outs[] = {"features", "features_lens"};
    auto features = preprocessor_.Run(Ort::RunOptions{nullptr}, pre_names, pre_in, 2, pre_outs, 2);
    const char* enc_names[] = {"audio_signal", "length"};
    const char* enc_outs[] = {"outputs", "encoded_lengths"};
    auto encoded = encoder_.Run(Ort::RunOptions{nullptr}, enc_names, features.data(), 2, enc_outs, 2);
    const auto shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, D, T]
    const auto d_count = static_cast<std::size_t>(shape[1]);
    const auto t_count = static_cast<std::size_t>(shape[2]);
    const float* frames = encoded[0].GetTensorData<float>();
    const auto frames_len = static_cast<std::size_t>(std::clamp<std::int64_t>(encoded[1].GetTensorData<std::int64_t>()[0], 0, shape[2]));

    std::vector<float> frame(d_count), state1(2 * 3, 0.0f), state2(1 * 4, 0.0f);
    std::int32_t target = kBlank, target_length = 1;
    const std::int64_t frame_shape[] = {1, static_cast<std::int64_t>(d_count), 1};
    const std::int64_t target_shape[] = {1, 1};
    const std::int64_t s1_shape[] = {2, 1, 3};
    const std::int64_t s2_shape[] = {1, 1, 4};
    Ort::Value in[] = {Ort::Value::CreateTensor<float>(memory_, frame.data(), frame.size(), frame_shape, 3),
                       Ort::Value::CreateTensor<std::int32_t>(memory_, &target, 1, target_shape, 2),
                       Ort::Value::CreateTensor<std::int32_t>(memory_, &target_length, 1, one_shape, 1),
                       Ort::Value::CreateTensor<float>(memory_, state1.data(), state1.size(), s1_shape, 3),
                       Ort::Value::CreateTensor<float>(memory_, state2.data(), state2.size(), s2_shape, 3)};
    const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
    const char* outs[] = {"outputs", "output_states_1", "output_states_2"};

    std::size_t emitted = 0, t = 0, here = 0;
    while (t < frames_len) {
      for (std::size_t d = 0; d < d_count; ++d) frame[d] = frames[d * t_count + t];
      auto result = joint_.Run(Ort::RunOptions{nullptr}, names, in, 5, outs, 3);
      const float* logits = result[0].GetTensorData<float>();
      const auto token = static_cast<std::int32_t>(argmax(logits, kTokens));
      if (token != kBlank) {
        std::copy_n(result[1].GetTensorData<float>(), state1.size(), state1.begin());
        std::copy_n(result[2].GetTensorData<float>(), state2.size(), state2.begin());
        target = token;
        ++emitted;
        ++here;
      }
      const std::size_t d = argmax(logits + kTokens, kDurations);
      if (d > 0) {
        t += d;
        here = 0;
      } else if (token == kBlank || here >= 3) {
        ++t;
        here = 0;
      }
    }
    return emitted;
  }

 private:
  static std::size_t argmax(const float* values, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (!(values[best] > values[i])) best = i;
    }
    return best;
  }
  static Ort::Session open(const fs::path& file) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.AppendExecutionProvider_CPU(1);
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    return Ort::Session(brisel_core::engines::onnx_environment(), file.c_str(), options);
  }

  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  Ort::Session preprocessor_;
  Ort::Session encoder_;
  Ort::Session joint_;
};

std::vector<double> ratios;

void BM_Transcribe60s(benchmark::State& state) {
  ratios.clear();  // only the measured run counts, not the warm-up
  auto& f = fixture();
  BareLoop bare(f.graphs.folder);
  bool engine_first = true;
  double engine_total = 0, bare_total = 0;
  for (auto _ : state) {
    double engine_s = 0, bare_s = 0;
    std::size_t bare_tokens = 0, engine_tokens = 0;
    auto time_engine = [&] {
      const auto start = Clock::now();
      auto scored = f.engine->transcribe_audio_scored(f.audio);
      engine_s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!scored) std::abort();
      engine_tokens = static_cast<std::size_t>(std::count(scored->text.begin(), scored->text.end(), 'w'));
    };
    auto time_bare = [&] {
      const auto start = Clock::now();
      bare_tokens = bare.run(f.audio);
      bare_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (engine_first) {
      time_engine();
      time_bare();
    } else {
      time_bare();
      time_engine();
    }
    engine_first = !engine_first;
    if (engine_tokens != bare_tokens) {
      std::fprintf(stderr, "the engine emitted %zu tokens, the bare loop %zu\n", engine_tokens, bare_tokens);
      std::abort();
    }
    state.SetIterationTime(engine_s);
    engine_total += engine_s;
    bare_total += bare_s;
    ratios.push_back(engine_s / bare_s);
    state.counters["tokens"] = static_cast<double>(engine_tokens);
  }
  state.counters["engine_rtf"] = engine_total / static_cast<double>(state.iterations()) / 60.0;
  state.counters["bare_rtf"] = bare_total / static_cast<double>(state.iterations()) / 60.0;
}

using bench::quantile;

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("parakeet_transcribe_60s/engine_vs_bare_loop", BM_Transcribe60s)
      ->UseManualTime()
      ->Iterations(15)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ratios.empty()) {
    std::printf("Parakeet engine / bare ONNX Runtime loop, 60 s on tiny graphs (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                ratios.size(), quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0.0),
                quantile(ratios, 1.0));
  }
  return 0;
}
