// The live worker against whisper.cpp alone, on the same espeak-ng utterances, the same synthetic
// model of the "tiny" shapes (one encoder pass and one token per 30 s window) and 4 threads:
//
//   Latency      the time from the end of an utterance (its segment handed to the worker, the
//                worker idle) to its "transcript-update" event; beside it, whisper_full on the
//                same utterance.
//   RealTime     every utterance queued at once, as a backlog behind a slow call would be: the
//                worker's time to its last update over the seconds of speech (it joins what waits
//                into calls of up to 28 s); beside it, whisper_full on each utterance in turn.
//
// Both recognise English with beam 1. Each figure is the mean of the iterations; "ms" is per
// utterance, "rtf" per run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <whisper.h>

#include "audio/transcription/worker.h"
#include "language_preference.h"
#include "shell/app_handle.h"
#include "shell/channel.h"
#include "shell/runtime.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

namespace {

namespace fs = std::filesystem;
namespace we = app_lib::whisper_engine::whisper_engine;
namespace worker = app_lib::audio::transcription::worker;
using app_lib::audio::recording_state::AudioChunk;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
const char* kUtterances[] = {
    "Good morning everyone, thanks for joining.",
    "The quarterly numbers are in and the budget holds.",
    "Marketing asked for two more weeks on the launch plan.",
    "Let us agree on the owners before we close.",
    "Please send your slides by Friday so that we can read them first.",
    "Next week we meet on Tuesday instead of Monday.",
};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  fs::path models = dir.path() / "models";
  std::vector<AudioChunk> segments;  // 16 kHz, 0.5 s apart on the recording's time line
  double speech_seconds = 0;
  std::shared_ptr<we::WhisperEngine> engine;
  whisper_context* alone = nullptr;
};

Fixture& fixture() {
  static Fixture* f = [] {
    // Both sides recognise English: "auto" would add a language detection pass to the worker's calls.
    app_lib::set_language_preference_internal("en");
    auto* made = new Fixture();
    fs::create_directories(made->models);
    brisel_core::test_support::WhisperShape tiny;
    tiny.n_vocab = 51865;
    tiny.ends_at_once = true;
    tiny.runner_up_token = 1000;
    if (!brisel_core::test_support::write_synthetic_whisper_model(made->models / "ggml-tiny.bin", tiny)) std::abort();
    double at = 0;
    std::uint64_t id = 0;
    for (const char* text : kUtterances) {
      auto speech = brisel_core::test_support::speak(text, made->dir.path());
      if (!speech) std::abort();
      AudioChunk c;
      c.sample_rate = 16000;
      c.timestamp = at;
      c.chunk_id = id++;
      c.data = std::move(*speech);
      const double seconds = double(c.data.size()) / 16000.0;
      made->speech_seconds += seconds;
      at += seconds + 0.5;
      made->segments.push_back(std::move(c));
    }
    // Physical cores 5 give the engine 4 threads on the processor.
    we::EngineOptions options;
    app_lib::audio::hardware_detector::HardwareProfile profile;
    profile.cpu_cores = 8;
    profile.physical_cores = 5;
    profile.memory_gb = 16;
    options.profile = profile;
    if (we::whisper_performance(profile).threads != kThreads) std::abort();
    made->engine = we::WhisperEngine::new_with_models_dir(made->models, options).value();
    made->engine->discover_models();
    if (!made->engine->load_model("tiny")) std::abort();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    made->alone = whisper_init_from_file_with_params((made->models / "ggml-tiny.bin").c_str(), params);
    if (!made->alone) std::abort();
    return made;
  }();
  return *f;
}

// One recording's worker on the fixture's engine, with the times its updates arrive.
class LiveRun {
 public:
  LiveRun() : runtime_(2), app_(runtime_, app_lib::shell::AppPaths{}) {
    app_.events().listen("transcript-update", [this](const nlohmann::json&) {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
      arrived_.notify_all();
    });
    worker::WorkerSeams seams;
    seams.engine = [](app_lib::shell::AppHandle&) {
      return std::expected<app_lib::audio::transcription::engine::TranscriptionEngine, std::string>(
          app_lib::audio::transcription::engine::TranscriptionEngine{fixture().engine});
    };
    auto [tx, rx] = app_lib::shell::unbounded_channel<AudioChunk>();
    sender_.emplace(std::move(tx));
    task_ = worker::start_transcription_task_with(app_, std::move(rx), seams);
  }
  ~LiveRun() {
    sender_.reset();
    task_.wait();
    runtime_.shutdown();
  }
  void send(AudioChunk c) { sender_->send(std::move(c)); }
  Clock::time_point wait_for_update(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(120), [&] { return arrivals_.size() >= n; })) std::abort();
    return arrivals_[n - 1];
  }

 private:
  app_lib::shell::Runtime runtime_;
  app_lib::shell::AppHandle app_;
  std::optional<app_lib::shell::Sender<AudioChunk>> sender_;
  std::future<void> task_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
};

double alone_once(const AudioChunk& c) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = kThreads;
  params.beam_search.beam_size = 1;
  params.language = "en";
  params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
  const auto start = Clock::now();
  if (whisper_full(fixture().alone, params, c.data.data(), int(c.data.size())) != 0) std::abort();
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(fixture().alone); ++i) text += whisper_full_get_segment_text(fixture().alone, i);
  benchmark::DoNotOptimize(text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Latency_Worker(benchmark::State& state) {
  const auto& f = fixture();
  double total = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    LiveRun run;
    double run_total = 0;
    for (std::size_t i = 0; i < f.segments.size(); ++i) {
      const auto sent = Clock::now();
      run.send(f.segments[i]);
      run_total += std::chrono::duration<double>(run.wait_for_update(i + 1) - sent).count();
    }
    state.SetIterationTime(run_total);
    total += run_total;
    count += f.segments.size();
  }
  state.counters["ms"] = total / double(count) * 1000.0;
}

void BM_Latency_WhisperCppAlone(benchmark::State& state) {
  const auto& f = fixture();
  double total = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    double run_total = 0;
    for (const auto& c : f.segments) run_total += alone_once(c);
    state.SetIterationTime(run_total);
    total += run_total;
    count += f.segments.size();
  }
  state.counters["ms"] = total / double(count) * 1000.0;
}

void BM_RealTime_Worker(benchmark::State& state) {
  const auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    LiveRun run;
    const auto start = Clock::now();
    for (const auto& c : f.segments) run.send(c);
    // Joined calls give fewer updates than utterances: wait for the drain instead.
    const bool drained = [&] {
      while (worker::CHUNKS_COMPLETED.load() < f.segments.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return true;
    }();
    benchmark::DoNotOptimize(drained);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["rtf"] = total / double(state.iterations()) / f.speech_seconds;
  state.counters["speech_s"] = f.speech_seconds;
}

void BM_RealTime_WhisperCppAlone(benchmark::State& state) {
  const auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (const auto& c : f.segments) seconds += alone_once(c);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["rtf"] = total / double(state.iterations()) / f.speech_seconds;
  state.counters["speech_s"] = f.speech_seconds;
}

BENCHMARK(BM_Latency_Worker)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_WhisperCppAlone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTime_Worker)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTime_WhisperCppAlone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
