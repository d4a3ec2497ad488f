// The live worker against whisper.cpp alone, on the same espeak-ng utterances, the same synthetic
// model of the "tiny" shapes (one encoder pass and one token per 30 s window), the same threads (4,
// or fewer on fewer CPUs) and the same recognition parameters (the engine's own, for the tier the
// fixture's machine has: beam, temperature, language, tokens):
//
//   Latency      the time from the end of an utterance (its segment handed to the worker, the
//                worker idle) to its "transcript-update" event; beside it, whisper_full on the
//                same utterance. The worker's time is broken down into the wait before its
//                recognition starts (queue and batching), the recognition (a fresh whisper.cpp
//                state and the call) and the way from its end to the event.
//   RealTime     every utterance queued at once, as a backlog behind a slow call would be: the
//                worker's time until it has drained (the run's own task ends), over the seconds of
//                speech; beside it, whisper_full on each utterance in turn.
//
// The two sides run in turns within each iteration, the first side swapping every time; the
// ratios worker / alone are printed with their median and spread.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <whisper.h>

#include "audio/transcription/worker.h"
#include "quantile.h"
#include "preferences/language_preference.h"
#include "shell/app_handle.h"
#include "shell/channel.h"
#include "shell/runtime.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_cpp_params.h"
#include "whisper_engine/whisper_engine.h"

namespace {

namespace fs = std::filesystem;
namespace we = app_lib::whisper_engine::whisper_engine;
namespace worker = app_lib::audio::transcription::worker;
using app_lib::audio::recording_state::AudioChunk;
using Clock = std::chrono::steady_clock;

// The engine's 4 threads where the bench is given room for them, else one fewer than the CPUs it
// may use (at least the engine's 2): threads that outnumber their CPUs wait on each other at each
// step, which measures the machine, not the worker.
int bench_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int given = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 5;
  return std::clamp(given - 1, 2, 4);
}
const char* kUtterances[] = {
    "Good morning everyone, thanks for joining.",
    "The quarterly numbers are in and the budget holds.",
    "Marketing asked for two more weeks on the launch plan.",
    "Let us agree on the owners before we close.",
    "Please send your slides by Friday so that we can read them first.",
    "Next week we meet on Tuesday instead of Monday.",
};

// The engine's own whisper.cpp backend, with the start and end of every recognition noted.
struct CallTimes {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;
  void clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};
CallTimes& call_times() {
  static CallTimes times;
  return times;
}

class TimedModel : public we::WhisperModel {
 public:
  explicit TimedModel(std::shared_ptr<we::WhisperModel> inner) : inner_(std::move(inner)) {}
  std::expected<we::RawRecognition, std::string> recognize(const we::RecognitionSettings& settings, std::span<const float> audio,
                                                           bool with_tokens) override {
    const auto start = Clock::now();
    auto result = inner_->recognize(settings, audio, with_tokens);
    const auto end = Clock::now();
    std::lock_guard lock(call_times().mutex);
    call_times().calls.emplace_back(start, end);
    return result;
  }

 private:
  std::shared_ptr<we::WhisperModel> inner_;
};

class TimedBackend : public we::WhisperBackend {
 public:
  std::expected<std::shared_ptr<we::WhisperModel>, std::string> load(const std::string& path, const we::ContextSettings& settings) override {
    auto model = we::whisper_cpp_backend()->load(path, settings);
    if (!model) return std::unexpected(model.error());
    return std::make_shared<TimedModel>(*model);
  }
};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  fs::path models = dir.path() / "models";
  std::vector<AudioChunk> segments;  // 16 kHz, 0.5 s apart on the recording's time line
  double speech_seconds = 0;
  std::shared_ptr<we::WhisperEngine> engine;
  whisper_context* alone = nullptr;
  we::RecognitionSettings settings;  // the worker's, for the alone side
};

Fixture& fixture() {
  static Fixture* f = [] {
    // Both sides recognise English: "auto" would add a language detection pass to the worker's calls.
    app_lib::set_language_preference_internal("en");
    we::route_whisper_log();  // whisper.cpp's lines to the log, not between the figures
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
    // One physical core more than the threads gives the engine that many threads on the processor.
    const int threads = bench_threads();
    we::EngineOptions options;
    app_lib::audio::hardware_detector::HardwareProfile profile;
    profile.cpu_cores = 8;
    profile.physical_cores = threads + 1;
    profile.memory_gb = 16;
    options.profile = profile;
    options.backend = std::make_shared<TimedBackend>();
    if (we::whisper_performance(profile).threads != threads) std::abort();
    // The live worker recognises with the tier's beam and temperature and the meeting's language.
    made->settings = we::recognition_settings(we::whisper_performance(profile), "en", std::nullopt, std::nullopt, nullptr);
    std::printf("both sides: %d threads, beam %d, temperature %.2f, language en\n", made->settings.n_threads, made->settings.beam_size,
                double(made->settings.temperature));
    made->engine = we::WhisperEngine::new_with_models_dir(made->models, options).value();
    made->engine->discover_models();
    if (!made->engine->load_model("tiny")) std::abort();
    whisper_context_params params = whisper_context_default_params();
    params = we::to_whisper_context_params(we::ContextSettings{});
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
    finish();
    runtime_.shutdown();
  }
  // Ends the input and waits until the worker has recognised everything it was sent.
  void finish() {
    sender_.reset();
    if (task_.valid()) task_.wait();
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
  const whisper_full_params params = we::to_whisper_full_params(fixture().settings);
  const auto start = Clock::now();
  if (whisper_full(fixture().alone, params, c.data.data(), int(c.data.size())) != 0) std::abort();
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(fixture().alone); ++i) text += whisper_full_get_segment_text(fixture().alone, i);
  benchmark::DoNotOptimize(text);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Breakdown {
  std::vector<double> ratios, wait_ms, call_ms, after_ms, worker_ms, alone_ms;
};
Breakdown latency, realtime;

// The worker's six utterances one at a time, each after the previous one's update.
double worker_latency(Breakdown& b) {
  const auto& f = fixture();
  LiveRun run;
  call_times().clear();
  std::vector<Clock::time_point> sent;
  double total = 0;
  for (std::size_t i = 0; i < f.segments.size(); ++i) {
    sent.push_back(Clock::now());
    run.send(f.segments[i]);
    total += seconds(run.wait_for_update(i + 1) - sent.back());
  }
  const auto calls = call_times().take();
  if (calls.size() == f.segments.size()) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      b.wait_ms.push_back(seconds(calls[i].first - sent[i]) * 1000.0);
      b.call_ms.push_back(seconds(calls[i].second - calls[i].first) * 1000.0);
      b.after_ms.push_back(seconds(run.wait_for_update(i + 1) - calls[i].second) * 1000.0);
    }
  }
  return total;
}

double alone_all() {
  double total = 0;
  for (const auto& c : fixture().segments) total += alone_once(c);
  return total;
}

double worker_backlog() {
  const auto& f = fixture();
  LiveRun run;
  const auto start = Clock::now();
  for (const auto& c : f.segments) run.send(c);
  run.finish();
  return seconds(Clock::now() - start);
}

// Runs both sides in turns, the first one swapping each iteration; the manual time is the worker's.
template <typename Worker>
void alternate(benchmark::State& state, Breakdown& b, Worker worker) {
  b = {};
  bool worker_first = true;
  for (auto _ : state) {
    double ours = 0, alone = 0;
    if (worker_first) {
      ours = worker();
      alone = alone_all();
    } else {
      alone = alone_all();
      ours = worker();
    }
    worker_first = !worker_first;
    state.SetIterationTime(ours);
    b.ratios.push_back(ours / alone);
    b.worker_ms.push_back(ours * 1000.0);
    b.alone_ms.push_back(alone * 1000.0);
  }
}

void BM_Latency(benchmark::State& state) {
  alternate(state, latency, [] { return worker_latency(latency); });
  const double n = double(fixture().segments.size());
  state.counters["worker_ms"] = bench::quantile(latency.worker_ms, 0.5) / n;
  state.counters["alone_ms"] = bench::quantile(latency.alone_ms, 0.5) / n;
}

void BM_RealTime(benchmark::State& state) {
  alternate(state, realtime, worker_backlog);
  const double speech = fixture().speech_seconds;
  state.counters["worker_rtf"] = bench::quantile(realtime.worker_ms, 0.5) / 1000.0 / speech;
  state.counters["alone_rtf"] = bench::quantile(realtime.alone_ms, 0.5) / 1000.0 / speech;
}

void print(const char* what, const std::vector<double>& values, const char* unit) {
  if (values.empty()) return;
  std::printf("%s (%zu): median %.3f%s, quartiles %.3f-%.3f, range %.3f-%.3f\n", what, values.size(), bench::quantile(values, 0.5), unit,
              bench::quantile(values, 0.25), bench::quantile(values, 0.75), bench::quantile(values, 0.0), bench::quantile(values, 1.0));
}

BENCHMARK(BM_Latency)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTime)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print("live line: worker / whisper.cpp alone, same utterances and settings", latency.ratios, "");
  print("  worker, per utterance: waiting for the recognition", latency.wait_ms, " ms");
  print("  worker, per utterance: the recognition (fresh state and call)", latency.call_ms, " ms");
  print("  worker, per utterance: recognition's end to the update", latency.after_ms, " ms");
  print("backlog: worker drained / whisper.cpp alone on each utterance", realtime.ratios, "");
  return 0;
}
