// Speech input figures, as real-time factors ("x_realtime": seconds of audio handled per second of
// wall time): the Silero detector on ten minutes of speech, pauses and room noise (one thread, as
// it runs beside a recording), and the file decoder on ten minutes of AAC, MP3 and Opus and on an
// hour of AAC. The encoded files are made once with ffmpeg and kept under the build folder.
//
// The live detector runs pinned to one core, in turns with a bare ONNX Runtime loop over the same
// model, the same tensors and the same number of windows, the first side swapping every time; the
// ratios detector / bare loop are printed with their median and spread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <stdexcept>

#include "audio/codec/decoder.h"
#include "audio/transcription/vad.h"
#include "engines/onnx_runtime.h"
#include "engines/silero_vad.h"
#include "engines/silero_vad_model.h"
#include "process/child_process.h"
#include "quantile.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::audio;

constexpr double kTenMinutes = 600.0;
constexpr std::size_t kRate = 16000;

// Ten minutes at 16 kHz: sentences spoken by espeak-ng, each followed by a pause of 1 to 6 s, over
// low noise, repeated until the ten minutes are full.
const std::vector<float>& meeting_audio() {
  static const std::vector<float> audio = [] {
    brisel_core::test_support::ScratchDir dir;
    std::vector<std::vector<float>> sentences;
    for (const char* text : {"Good morning everyone, let us start with the agenda for today.",
                             "The release moves to next Thursday because the tests are not done.",
                             "Can you send the figures from last quarter before the call on Friday?",
                             "Thanks, that is all from me. See you next week."}) {
      auto spoken = brisel_core::test_support::speak(text, dir.path());
      if (!spoken) throw std::runtime_error(spoken.error());
      sentences.push_back(std::move(*spoken));
    }
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::uniform_real_distribution<double> pause(1.0, 6.0);
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(kTenMinutes * kRate);
    out.reserve(total);
    for (std::size_t k = 0; out.size() < total; ++k) {
      const auto& s = sentences[k % sentences.size()];
      out.insert(out.end(), s.begin(), s.end());
      out.resize(out.size() + static_cast<std::size_t>(pause(random) * kRate), 0.0f);
    }
    out.resize(total);
    for (float& s : out) s += noise(random);
    return out;
  }();
  return audio;
}

// Keeps the calling thread on one CPU it may use (the last of its set) while it lives; the
// thread's own set comes back afterwards.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (!CPU_ISSET(c, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) cpu_ = c;
      break;
    }
  }
  ~PinnedToOneCpu() {
    if (cpu_ >= 0) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  int cpu() const { return cpu_; }

 private:
  cpu_set_t saved_{};
  int cpu_ = -1;
};

// The model carried in the program on ONNX Runtime as the detector sets it up (one thread each
// way, every graph optimisation, outputs bound once), given one window after another: 576 samples
// (64 of context and the 512 the model expects), the recurrent state and the rate.
class BareSileroLoop {
 public:
  BareSileroLoop() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const auto model = brisel_core::engines::silero_vad::embedded_model();
    session_ = Ort::Session(brisel_core::engines::onnx_environment(), model.data(), model.size(), options);
    static constexpr std::array<std::int64_t, 2> input_shape{1, kInput};
    static constexpr std::array<std::int64_t, 3> state_shape{2, 1, 128};
    static constexpr std::array<std::int64_t, 2> output_shape{1, 1};
    inputs_[0] = Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), input_shape.data(), input_shape.size());
    inputs_[1] = Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(), state_shape.size());
    inputs_[2] = Ort::Value::CreateTensor<std::int64_t>(memory_, &rate_, 1, nullptr, 0);
    outputs_[0] = Ort::Value::CreateTensor<float>(memory_, &probability_, 1, output_shape.data(), output_shape.size());
    outputs_[1] = Ort::Value::CreateTensor<float>(memory_, next_state_.data(), next_state_.size(), state_shape.data(), state_shape.size());
  }

  // One Run per 480 new samples, each on the 576 samples ending with them; the frames above 0.5.
  std::size_t run(std::span<const float> audio) {
    static constexpr std::array<const char*, 3> input_names{"input", "state", "sr"};
    static constexpr std::array<const char*, 2> output_names{"output", "stateN"};
    state_.fill(0.0f);
    std::size_t speech = 0;
    for (std::size_t end = kFrame; end <= audio.size(); end += kFrame) {
      input_.fill(0.0f);
      const std::size_t from = end >= kInput ? end - kInput : 0;
      std::copy(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(end),
                input_.end() - static_cast<std::ptrdiff_t>(end - from));
      session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs_.data(), inputs_.size(), output_names.data(), outputs_.data(),
                   outputs_.size());
      state_ = next_state_;
      speech += probability_ > 0.5f ? 1 : 0;
    }
    return speech;
  }

  static constexpr std::size_t kFrame = 480;
  static constexpr std::int64_t kInput = 576;

 private:
  Ort::Session session_{nullptr};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, kInput> input_{};
  std::array<float, 256> state_{};
  std::array<float, 256> next_state_{};
  std::int64_t rate_ = 16000;
  float probability_ = 0.0f;
  std::array<Ort::Value, 3> inputs_{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> outputs_{Ort::Value{nullptr}, Ort::Value{nullptr}};
};

// The detector as the pipeline feeds it, 600 ms windows, then its flush; the utterances it found.
// `load_s` receives the seconds spent making it (the model's loading).
std::size_t run_detector(std::span<const float> audio, double& load_s) {
  const auto start = std::chrono::steady_clock::now();
  auto processor = vad::ContinuousVadProcessor::create(16000, 500);
  load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!processor) throw std::runtime_error(processor.error());
  std::size_t segments = 0;
  for (std::size_t at = 0; at < audio.size(); at += 9600) {
    auto found = (*processor)->process_audio(audio.subspan(at, std::min<std::size_t>(9600, audio.size() - at)));
    if (!found) throw std::runtime_error(found.error());
    segments += found->size();
  }
  auto rest = (*processor)->flush();
  if (!rest) throw std::runtime_error(rest.error());
  return segments + rest->size();
}

struct SileroRuns {
  std::vector<double> detector_s, load_s, bare_s, ratio;
};
SileroRuns silero_runs;

// The live path, one core: the detector (model load included, as each recording loads it) and
// the bare loop, seconds of wall time each.
void BM_SileroDetectorLive(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  silero_runs = {};  // only the measured run counts, not the warm-up
  const auto& audio = meeting_audio();
  const PinnedToOneCpu pinned;
  if (pinned.cpu() < 0) {
    state.SkipWithError("could not pin the thread to one CPU");
    return;
  }
  BareSileroLoop bare;
  const std::size_t windows = audio.size() / BareSileroLoop::kFrame;
  std::size_t segments = 0, speech_frames = 0;
  bool detector_first = true;
  for (auto _ : state) {
    double detector_s = 0, load_s = 0, bare_s = 0;
    auto time_detector = [&] {
      const auto start = Clock::now();
      segments = run_detector(audio, load_s);
      detector_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto time_bare = [&] {
      const auto start = Clock::now();
      speech_frames = bare.run(audio);
      bare_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    try {
      if (detector_first) {
        time_detector();
        time_bare();
      } else {
        time_bare();
        time_detector();
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    detector_first = !detector_first;
    state.SetIterationTime(detector_s);
    silero_runs.detector_s.push_back(detector_s);
    silero_runs.load_s.push_back(load_s);
    silero_runs.bare_s.push_back(bare_s);
    silero_runs.ratio.push_back(detector_s / bare_s);
  }
  if (silero_runs.ratio.empty()) return;
  const double detector_s = bench::quantile(silero_runs.detector_s, 0.5);
  const double bare_s = bench::quantile(silero_runs.bare_s, 0.5);
  state.SetLabel(fmt::format("cpu {}, {} windows, medians", pinned.cpu(), windows));
  state.counters["x_realtime"] = kTenMinutes / detector_s;
  state.counters["ort_x_realtime"] = kTenMinutes / bare_s;
  state.counters["ms_per_window"] = detector_s * 1000.0 / static_cast<double>(windows);
  state.counters["ort_ms_per_window"] = bare_s * 1000.0 / static_cast<double>(windows);
  state.counters["load_ms"] = bench::quantile(silero_runs.load_s, 0.5) * 1000.0;
  state.counters["utterances"] = static_cast<double>(segments);
  state.counters["ort_speech_windows"] = static_cast<double>(speech_frames);
}
// Each run is ten minutes of audio through each side: six runs give the spread.
BENCHMARK(BM_SileroDetectorLive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The stored-recording pass, in 10 s pieces with progress.
void BM_SileroDetectorStoredRecording(benchmark::State& state) {
  const auto& audio = meeting_audio();
  std::atomic<bool> never{false};
  vad::VadProgressReporter reporter{25, [](std::uint32_t, const std::string&) {}, [&] { return never.load(); }};
  for (auto _ : state) {
    auto found = vad::get_speech_chunks_with_progress(audio, 2000, reporter);
    if (!found) state.SkipWithError(found.error().c_str());
  }
  state.counters["x_realtime"] = benchmark::Counter(kTenMinutes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SileroDetectorStoredRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

fs::path fixture_dir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bench-fixtures";
  fs::create_directories(dir, ec);
  return dir;
}

// `name` in the fixture folder, made with ffmpeg from `seconds` of a voice-band tone over noise
// the first time it is asked for.
fs::path encoded(const std::string& name, double seconds, const std::vector<std::string>& codec) {
  const fs::path file = fixture_dir() / name;
  if (fs::exists(file)) return file;
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  if (!ffmpeg) throw std::runtime_error("ffmpeg is needed to make the benchmark's files");
  const fs::path partial = fixture_dir() / (".partial-" + name);  // keeps the extension ffmpeg goes by
  std::vector<std::string> arguments = {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                        fmt::format("sine=f=220:r=48000:d={}", seconds)};
  arguments.insert(arguments.end(), codec.begin(), codec.end());
  arguments.push_back(partial.string());
  auto ran = brisel_core::process::run(*ffmpeg, arguments);
  if (!ran || !ran->success()) throw std::runtime_error("ffmpeg could not make " + name);
  fs::rename(partial, file);
  return file;
}

void decode(benchmark::State& state, const fs::path& file, double seconds) {
  for (auto _ : state) {
    auto audio = decoder::decode_audio_file_with_progress(file, [](std::uint32_t, const std::string&) {});
    if (!audio) {
      state.SkipWithError(audio.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(audio->samples.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeAac10Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.m4a", kTenMinutes, {"-c:a", "aac", "-b:a", "96k", "-ac", "2"}), kTenMinutes);
}
BENCHMARK(BM_DecodeAac10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMp310Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.mp3", kTenMinutes, {"-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2"}), kTenMinutes);
}
BENCHMARK(BM_DecodeMp310Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opus goes through the ffmpeg program and a temporary WAV first.
void BM_DecodeOpus10Minutes(benchmark::State& state) {
  decode(state, encoded("ten-minutes.opus", kTenMinutes, {"-c:a", "libopus", "-b:a", "48k"}), kTenMinutes);
}
BENCHMARK(BM_DecodeOpus10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeAacOneHour(benchmark::State& state) {
  decode(state, encoded("one-hour.m4a", 3600.0, {"-c:a", "aac", "-b:a", "64k"}), 3600.0);
}
BENCHMARK(BM_DecodeAacOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& runs = silero_runs;
  if (!runs.ratio.empty()) {
    std::printf("Silero detector / bare ONNX Runtime loop, ten minutes on one core (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                runs.ratio.size(), bench::quantile(runs.ratio, 0.5), bench::quantile(runs.ratio, 0.25), bench::quantile(runs.ratio, 0.75),
                bench::quantile(runs.ratio, 0.0), bench::quantile(runs.ratio, 1.0));
  }
  return 0;
}
