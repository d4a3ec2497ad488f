// The Danish model download's throughput: a 300 MB model of seven files served by a fake Brisel
// Cloud on 127.0.0.1, fetched and checked by the download into an empty folder, beside the curl
// program fetching the same seven files from the same service in one run (one process, one
// connection reused) followed by sha256sum over them.
//
// Each iteration runs both, in alternating order; the figure per iteration is the peer's time
// over the download's, i.e. the download's throughput as a share of curl's and sha256sum's.
// Prints the median share with its spread.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/manager.h"
#include "engines/tolmar/download.h"
#include "quantile.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_model_service.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dl = brisel_core::engines::tolmar::download;
using Clock = std::chrono::steady_clock;

const std::vector<std::pair<std::string, std::size_t>> kFiles = {
    {"encoder.onnx", 1'200'000},   {"encoder.onnx.data", 280'000'000}, {"decoder.int8.onnx", 18'500'000}, {"mel_filters.npy", 64'128},
    {"tokenizer.json", 230'000},   {"config.json", 2'000},             {"generation_config.json", 600}};
constexpr double kMegabytes = 300.0;

class QuietHost final : public brisel_core::host::Host {
 public:
  explicit QuietHost(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view, const nlohmann::json&) override {}
  fs::path app_data_dir() const override { return data_; }
  void spawn_blocking(std::function<void()> work) override { work(); }

 private:
  fs::path data_;
};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::FakeModelService service;
  std::shared_ptr<brisel_core::database::DatabaseManager> manager;
  brisel_core::cloud::Context context;

  Fixture() {
    std::mt19937_64 gen(1);
    for (const auto& [name, size] : kFiles) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 4096) {
        const auto v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      service.set_file(name, std::move(bytes));
    }
    manager = brisel_core::database::DatabaseManager::open_in_folder(dir.path() / "db").value();
    context = {manager->pool(), std::make_shared<brisel_core::secrets::MemorySecretStore>()};
    if (!brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", service.base_url()) ||
        !context.secrets->set("app_settings/cloud_session_token", "tok")) {
      std::fprintf(stderr, "could not store the connection\n");
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a program and waits for it; aborts when it fails.
void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // sha256sum's listing is not wanted on the benchmark's output.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::abort();
  }
}

double run_peer(const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  std::vector<std::string> curl = {"curl", "--silent", "--show-error", "--fail", "--header", "Authorization: Bearer tok"};
  std::vector<std::string> sha = {"sha256sum"};
  for (const auto& [name, size] : kFiles) {
    curl.push_back("--output");
    curl.push_back((into / name).string());
    curl.push_back(fixture().service.base_url() + "/v1/models/tolmar/files/" + name);
    sha.push_back((into / name).string());
  }
  const auto start = Clock::now();
  run_program(curl);
  run_program(sha);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_download(const fs::path& data) {
  fs::remove_all(data);
  QuietHost host(data);
  brisel_core::sync::CancelToken never;
  const auto start = Clock::now();
  auto done = dl::download(host, fixture().context, never);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "the download failed: %s\n", done.error().message().c_str());
    std::abort();
  }
  return seconds;
}

std::vector<double> shares;

void BM_Download300MB(benchmark::State& state) {
  shares.clear();  // only the measured run counts, not the warm-up
  const fs::path data = fixture().dir.path() / "data";
  const fs::path peer = fixture().dir.path() / "peer";
  bool download_first = true;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    if (download_first) {
      ours = run_download(data);
      theirs = run_peer(peer);
    } else {
      theirs = run_peer(peer);
      ours = run_download(data);
    }
    download_first = !download_first;
    state.SetIterationTime(ours);
    shares.push_back(theirs / ours);
    state.counters["download_MBps"] = kMegabytes / ours;
    state.counters["curl_sha256sum_MBps"] = kMegabytes / theirs;
  }
  fs::remove_all(data);
  fs::remove_all(peer);
}

using bench::quantile;

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("tolmar_download_300MB/download_vs_curl_sha256sum", BM_Download300MB)
      ->UseManualTime()
      ->Iterations(6)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!shares.empty()) {
    std::printf("Tolmar download throughput / (curl + sha256sum)'s, 300 MB from 127.0.0.1 (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                shares.size(), quantile(shares, 0.5), quantile(shares, 0.25), quantile(shares, 0.75), quantile(shares, 0.0),
                quantile(shares, 1.0));
  }
  return 0;
}
