// The Parakeet model download's throughput: a 200 MB model of four files served from memory by a
// host on 127.0.0.1, fetched by the engine into an empty folder, beside the curl program fetching
// the same four files from the same host in one run (one process, one connection reused) into
// another empty folder.
//
// Each iteration runs both, in alternating order; the figure per iteration is curl's time over
// the engine's, i.e. the engine's throughput as a share of curl's. Prints the median share with
// its spread; the aim is at least 0.90.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parakeet_engine/parakeet_engine.h"
#include "support/fake_http_server.h"
#include "support/scratch_dir.h"
#include "quantile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace app_lib::parakeet_engine::parakeet_engine;

const std::vector<ArtifactSpec> kArtifacts = {
    {"encoder-model.int8.onnx", 190'000'000}, {"decoder_joint-model.int8.onnx", 9'800'000}, {"nemo128.onnx", 139'764}, {"vocab.txt", 93'939}};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  std::map<std::string, std::string> files;
  std::unique_ptr<brisel_core::test_support::FakeHttpServer> host;
  std::shared_ptr<ParakeetEngine> engine;

  Fixture() {
    char seed = 1;
    for (const auto& a : kArtifacts) {
      std::string bytes(a.size, '\0');
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = seed++;
      files[a.name] = std::move(bytes);
    }
    host = std::make_unique<brisel_core::test_support::FakeHttpServer>([this](httplib::Server& s) {
      s.Get(R"(/m/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string& body = files.at(req.matches[1]);
        res.set_content_provider(body.size(), "application/octet-stream", [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
        });
      });
    });
    // The files are not graphs, and curl opens nothing: the transfer alone is compared.
    EngineOptions options;
    options.open_model = [](const fs::path&, bool) -> std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> { return {}; };
    engine = ParakeetEngine::new_with_models_dir(dir.path(), std::move(options)).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double run_curl(const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail"};
  for (const auto& a : kArtifacts) {
    args.push_back("--output");
    args.push_back((into / a.name).string());
    args.push_back(fixture().host->url("/m/" + a.name));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::abort();
  }
  return seconds;
}

double run_engine(const fs::path& into) {
  fs::remove_all(into);
  const auto start = Clock::now();
  auto done = fixture().engine->download_model_detailed_from_source("bench", into, fixture().host->url("/m/"), kArtifacts, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "the download failed: %s\n", done.error().message.c_str());
    std::abort();
  }
  return seconds;
}

std::vector<double> shares;

void BM_Download200MB(benchmark::State& state) {
  shares.clear();  // only the measured run counts, not the warm-up
  const fs::path engine_dir = fixture().dir.path() / "engine";
  const fs::path curl_dir = fixture().dir.path() / "curl";
  bool engine_first = true;
  for (auto _ : state) {
    double engine_s = 0, curl_s = 0;
    if (engine_first) {
      engine_s = run_engine(engine_dir);
      curl_s = run_curl(curl_dir);
    } else {
      curl_s = run_curl(curl_dir);
      engine_s = run_engine(engine_dir);
    }
    engine_first = !engine_first;
    state.SetIterationTime(engine_s);
    shares.push_back(curl_s / engine_s);
    state.counters["engine_MBps"] = 200.0 / engine_s;
    state.counters["curl_MBps"] = 200.0 / curl_s;
  }
}

using bench::quantile;

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("parakeet_download_200MB/engine_vs_curl", BM_Download200MB)
      ->UseManualTime()
      ->Iterations(8)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!shares.empty()) {
    std::printf("Parakeet download throughput / curl's, 200 MB from 127.0.0.1 (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                shares.size(), quantile(shares, 0.5), quantile(shares, 0.25), quantile(shares, 0.75), quantile(shares, 0.0),
                quantile(shares, 1.0));
  }
  return 0;
}
