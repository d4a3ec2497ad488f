// The import of a one-hour recording on the device, with an engine that answers at once, beside
// the ffmpeg program decoding the same file to 16 kHz mono: what the import adds around the bare
// decode (the decoder, the conversion, the speech search, the segment loop, the meeting and its
// files). Each iteration runs both sides in alternating order; the ratio import / ffmpeg is taken
// per iteration and printed as the median with its spread.
//
// The recording is made once with espeak-ng and ffmpeg (AAC in MP4) and kept under the build folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "audio/codec/decoder.h"
#include "audio/import/import.h"
#include "audio/import/import_run.h"
#include "support/scripted_parakeet.h"
#include "database/manager.h"
#include "parakeet_engine/parakeet_engine.h"
#include "process/child_process.h"
#include "quantile.h"
#include "database/state.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;
using Clock = std::chrono::steady_clock;

constexpr double kOneHour = 3600.0;
constexpr int kRate = 16000;

fs::path fixture_dir() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bench-fixtures";
  fs::create_directories(dir, ec);
  return dir;
}

fs::path ffmpeg() {
  static const fs::path program = [] {
    auto found = audio::decoder::locate_ffmpeg_on_path();
    if (!found) throw std::runtime_error("ffmpeg is needed for the import benchmark");
    return *found;
  }();
  return program;
}

void run_ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {ffmpeg().string(), "-nostdin", "-y", "-v", "error"});
  auto ran = brisel_core::process::run(ffmpeg(), arguments);
  if (!ran || !ran->success()) throw std::runtime_error("ffmpeg failed: " + (ran ? ran->stderr_text : ran.error()));
}

// Ten minutes of meeting-like speech (sentences with pauses of 1 to 6 s over low noise), repeated
// six times into one hour of AAC.
fs::path one_hour_meeting() {
  const fs::path file = fixture_dir() / "import-one-hour.m4a";
  if (fs::exists(file)) return file;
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
  const auto total = static_cast<std::size_t>(600 * kRate);
  std::vector<float> audio;
  audio.reserve(total);
  for (std::size_t k = 0; audio.size() < total; ++k) {
    const auto& s = sentences[k % sentences.size()];
    audio.insert(audio.end(), s.begin(), s.end());
    audio.resize(audio.size() + static_cast<std::size_t>(pause(random) * kRate), 0.0f);
  }
  audio.resize(total);
  for (float& s : audio) s += noise(random);

  const fs::path raw = dir.path() / "ten-minutes.f32";
  {
    std::FILE* out = std::fopen(raw.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + raw.string());
    std::fwrite(audio.data(), sizeof(float), audio.size(), out);
    std::fclose(out);
  }
  const fs::path partial = fixture_dir() / ".partial-import-one-hour.m4a";
  run_ffmpeg({"-f", "f32le", "-ar", std::to_string(kRate), "-ac", "1", "-stream_loop", "5", "-i", raw.string(), "-c:a", "aac", "-b:a",
              "64k", "-ar", "44100", partial.string()});
  fs::rename(partial, file);
  return file;
}

std::vector<double> ratios;
std::size_t segments = 0;

void BM_DeviceImportOneHour(benchmark::State& state) {
  const fs::path file = one_hour_meeting();
  brisel_core::test_support::ScratchDir dir;
  shell::Runtime runtime;
  shell::AppPaths paths;
  paths.data = dir.path() / "data";
  shell::AppHandle app(runtime, paths);
  auto db = brisel_core::database::DatabaseManager::open_in_folder(dir.path() / "data");
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return;
  }
  (void)app.state().manage(std::make_shared<state::AppState>(state::AppState{*db}));
  auto engine = std::make_shared<test_support::ScriptedParakeet>();
  engine->current = "instant";
  parakeet_engine::parakeet_engine::engine_slot(app).set(engine);
  audio::import::ImportEnv env;
  env.recordings_folder = dir.path() / "recordings";

  ratios.clear();  // only the measured run counts, not the warm-up
  bool import_first = true;
  for (auto _ : state) {
    double import_s = 0, ffmpeg_s = 0;
    auto time_import = [&] {
      const auto start = Clock::now();
      auto result = audio::import::run_import(app, env, file, "Hour", std::nullopt, "instant", "parakeet", std::nullopt);
      import_s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!result) throw std::runtime_error(result.error());
      segments = result->segments_count;
    };
    auto time_ffmpeg = [&] {
      const auto start = Clock::now();
      run_ffmpeg({"-i", file.string(), "-ac", "1", "-ar", std::to_string(kRate), "-f", "f32le", "/dev/null"});
      ffmpeg_s = std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (import_first) {
      time_import();
      time_ffmpeg();
    } else {
      time_ffmpeg();
      time_import();
    }
    import_first = !import_first;
    state.SetIterationTime(import_s);
    ratios.push_back(import_s / ffmpeg_s);
  }
  state.counters["x_realtime"] = benchmark::Counter(kOneHour, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["segments"] = static_cast<double>(segments);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("import_one_hour_on_device/instant_engine_vs_ffmpeg_decode", BM_DeviceImportOneHour)
      ->UseManualTime()
      // Each run is an hour of audio: three runs are enough for the spread.
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  one_hour_meeting();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ratios.empty()) {
    std::printf("One-hour device import (instant engine) / ffmpeg decode to 16 kHz mono (%zu runs): median %.2f, quartiles %.2f-%.2f, range %.2f-%.2f\n",
                ratios.size(), bench::quantile(ratios, 0.5), bench::quantile(ratios, 0.25), bench::quantile(ratios, 0.75),
                bench::quantile(ratios, 0.0), bench::quantile(ratios, 1.0));
  }
  return 0;
}
