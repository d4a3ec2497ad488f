// Speaker separation of ten minutes of audio: run_offline_clustering (separation, one embedding
// per cluster in 30 s pieces, merging), which does the library's work in the speaker program's
// child (started, handed the samples and the model files, its answer read and checked), beside the
// same work done in this process with the bare sherpa-onnx C API calls, on the same synthetic
// models (pyannote layout, NeMo layout with 192 values) and the same samples: the child's cost is
// the difference. Both load their models on every run, as a job does. The audio is a meeting of
// two voices (a low and a high tone) taking turns of 3 to 20 s with pauses of 0.5 to 3 s over low
// noise.
//
// The run ends with the median of the pairs' ratios (ours / bare), their range, and each side's
// median time: of the wall clock, and of the processor (this process's and its children's, so
// the child's own work counts on our side), which a loaded machine blurs less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>

#include "audio/diarization/clustering.h"
#include "engines/sherpa_onnx_api.h"
#include "support/scratch_dir.h"
#include "support/synthetic_speaker_models.h"

namespace {

namespace so = brisel_core::engines::sherpa_onnx;
namespace diarization = app_lib::audio::diarization;

constexpr std::size_t kRate = 16000;
constexpr double kTenMinutes = 600.0;

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::SpeakerModels models;
  std::vector<float> audio;
};

// The processor time this process and its ended children have used, in seconds.
double processor_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage used{};
    getrusage(who, &used);
    total += static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

const Fixture& fixture() {
  static const Fixture* made = [] {
    auto* f = new Fixture;
    auto models = brisel_core::test_support::write_synthetic_speaker_models(f->dir.path(), 192);
    if (!models) throw std::runtime_error(models.error());
    f->models = *models;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> turn(3.0, 20.0), pause(0.5, 3.0);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    const auto total = static_cast<std::size_t>(kTenMinutes * kRate);
    f->audio.reserve(total);
    for (bool low = true; f->audio.size() < total; low = !low) {
      const double hz = low ? 200.0 : 2000.0;
      const auto n = static_cast<std::size_t>(turn(random) * kRate);
      for (std::size_t i = 0; i < n; ++i) f->audio.push_back(0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / kRate)));
      f->audio.resize(f->audio.size() + static_cast<std::size_t>(pause(random) * kRate), 0.0f);
    }
    f->audio.resize(total);
    for (float& s : f->audio) s += noise(random);
    return f;
  }();
  return *made;
}

void BM_Clustering_Ours(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t segments = 0, clusters = 0;
  const double started = processor_seconds();
  for (auto _ : state) {
    auto result = diarization::run_offline_clustering(f.audio, {f.models.segmentation, f.models.embedding, 192}, "bench");
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    segments = result->segments.size();
    clusters = result->embeddings.size();
  }
  state.counters["processor_s"] = processor_seconds() - started;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["embedded_clusters"] = static_cast<double>(clusters);
  state.counters["x_realtime"] = benchmark::Counter(kTenMinutes, benchmark::Counter::kIsIterationInvariantRate);
}

// The same work written straight against the C interface: separation, the segments sorted by
// start, each cluster's audio gathered and embedded in 30 s pieces whose embeddings are averaged.
void BM_Clustering_Bare(benchmark::State& state) {
  const auto& f = fixture();
  auto loaded = so::shared_api();
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  const so::Api& api = **loaded;
  const std::string segmentation = f.models.segmentation.string(), embedding = f.models.embedding.string();
  std::size_t segments = 0, clusters = 0;
  const double started = processor_seconds();
  for (auto _ : state) {
    so::SherpaOnnxOfflineSpeakerDiarizationConfig config{};
    config.segmentation.pyannote.model = segmentation.c_str();
    config.segmentation.num_threads = 1;
    config.segmentation.provider = "cpu";
    config.embedding.model = embedding.c_str();
    config.embedding.num_threads = 1;
    config.embedding.provider = "cpu";
    config.clustering.num_clusters = -1;
    config.clustering.threshold = 0.5f;
    config.min_duration_on = 0.3f;
    config.min_duration_off = 0.5f;
    const auto* sd = api.SherpaOnnxCreateOfflineSpeakerDiarization(&config);
    const auto* result = api.SherpaOnnxOfflineSpeakerDiarizationProcess(sd, f.audio.data(), static_cast<std::int32_t>(f.audio.size()));
    const std::int32_t count = api.SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
    const auto* sorted = api.SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
    std::map<std::int32_t, std::vector<float>> audio_of;
    for (std::int32_t i = 0; i < count; ++i) {
      const auto first = std::min(f.audio.size(), static_cast<std::size_t>(std::max(0.0, double(sorted[i].start) * kRate)));
      const auto end = std::min(f.audio.size(), static_cast<std::size_t>(std::max(0.0, double(sorted[i].end) * kRate)));
      if (first < end) audio_of[sorted[i].speaker].insert(audio_of[sorted[i].speaker].end(), f.audio.begin() + first, f.audio.begin() + end);
    }
    api.SherpaOnnxOfflineSpeakerDiarizationDestroySegment(sorted);
    api.SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
    api.SherpaOnnxDestroyOfflineSpeakerDiarization(sd);

    so::SherpaOnnxSpeakerEmbeddingExtractorConfig ex_config{embedding.c_str(), 1, 0, "cpu"};
    const auto* extractor = api.SherpaOnnxCreateSpeakerEmbeddingExtractor(&ex_config);
    const std::int32_t dim = api.SherpaOnnxSpeakerEmbeddingExtractorDim(extractor);
    std::size_t embedded = 0;
    for (const auto& [cluster, audio] : audio_of) {
      if (audio.size() < kRate * 3 / 2) continue;
      std::vector<float> mean(static_cast<std::size_t>(dim), 0.0f);
      int pieces = 0;
      for (std::size_t at = 0; at < audio.size(); at += 30 * kRate) {
        const auto* stream = api.SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor);
        api.SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, audio.data() + at,
                                                 static_cast<std::int32_t>(std::min<std::size_t>(30 * kRate, audio.size() - at)));
        api.SherpaOnnxOnlineStreamInputFinished(stream);
        if (api.SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor, stream)) {
          const float* v = api.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor, stream);
          for (std::int32_t k = 0; k < dim; ++k) mean[static_cast<std::size_t>(k)] += v[k];
          api.SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
          ++pieces;
        }
        api.SherpaOnnxDestroyOnlineStream(stream);
      }
      for (float& x : mean) x /= static_cast<float>(std::max(pieces, 1));
      benchmark::DoNotOptimize(mean.data());
      ++embedded;
    }
    api.SherpaOnnxDestroySpeakerEmbeddingExtractor(extractor);
    segments = static_cast<std::size_t>(count);
    clusters = embedded;
  }
  state.counters["processor_s"] = processor_seconds() - started;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["embedded_clusters"] = static_cast<double>(clusters);
  state.counters["x_realtime"] = benchmark::Counter(kTenMinutes, benchmark::Counter::kIsIterationInvariantRate);
}

// One run per benchmark; main registers the two sides in pairs, so that each pair runs under the
// same load of a shared machine, and the ratio is taken pair by pair.
constexpr int kPairs = 7;

// Prints the usual table and keeps each run's time, in order, per side.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      times[name.substr(0, name.find('/'))].push_back(run.GetAdjustedRealTime());
      if (auto used = run.counters.find("processor_s"); used != run.counters.end()) processor[name.substr(0, name.find('/'))].push_back(used->second);
    }
  }
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> processor;
};

// The pairs' ratios (ours / bare): their median and range, as one line.
void print_ratios(const char* what, const std::vector<double>& ours, const std::vector<double>& bare, const char* unit, double scale);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // models and audio are made before any timing
  // Which side goes first alternates too, so that neither always runs on the other's warm caches.
  for (int pair = 1; pair <= kPairs; ++pair) {
    const auto add = [pair](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark((std::string(name) + "/run:" + std::to_string(pair)).c_str(), fn)
          ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    };
    if (pair % 2) {
      add("BM_Clustering_Bare", BM_Clustering_Bare);
      add("BM_Clustering_Ours", BM_Clustering_Ours);
    } else {
      add("BM_Clustering_Ours", BM_Clustering_Ours);
      add("BM_Clustering_Bare", BM_Clustering_Bare);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& ours = reporter.times["BM_Clustering_Ours"];
  const auto& bare = reporter.times["BM_Clustering_Bare"];
  if (ours.empty() || ours.size() != bare.size()) return 0;
  std::printf("\nrun_offline_clustering (in the speaker program's child) / bare sherpa-onnx C API in this process, 10 min of audio, %zu alternating pairs\n",
              ours.size());
  print_ratios("wall clock", ours, bare, "ms", 1);
  print_ratios("processor", reporter.processor["BM_Clustering_Ours"], reporter.processor["BM_Clustering_Bare"], "ms", 1000);
  return 0;
}

namespace {

void print_ratios(const char* what, const std::vector<double>& ours, const std::vector<double>& bare, const char* unit, double scale) {
  if (ours.empty() || ours.size() != bare.size()) return;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / bare[i]);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("  %s: ratio median %.3fx, pairs from %.3fx to %.3fx; ours median %.0f %s, bare median %.0f %s\n", what, median(ratios), *low, *high,
              median(ours) * scale, unit, median(bare) * scale, unit);
}

}  // namespace
