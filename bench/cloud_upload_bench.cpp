// The cloud upload's throughput: a 100 MB recording posted as the job form to a fake service on
// 127.0.0.1 (which reads the body as a stream), beside the curl program posting the same form
// (the same metadata text and file part) to the same service.
//
// Each iteration runs both, in alternating order; the figure per iteration is curl's time over
// the client's, i.e. the client's throughput as a share of curl's. The client's time includes its
// token check before the upload. Prints the median share with its spread.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "support/fake_cloud.h"
#include "support/scratch_dir.h"
#include "quantile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSize = 100u * 1024 * 1024;

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::FakeCloud cloud;
  fs::path audio = dir.path() / "audio.mp4";
  brisel_core::cloud::JobRequest request;

  Fixture() {
    std::ofstream out(audio, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    request.language = "auto";
    request.vocabulary = {"Brisel", "Ana"};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double run_curl() {
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null",
                                   "--header", "Authorization: Bearer tok",
                                   "--form-string", "metadata=" + fixture().request.to_json_text(),
                                   "--form", "audio=@" + fixture().audio.string() + ";filename=audio;type=application/octet-stream",
                                   fixture().cloud.base_url() + "/v1/jobs"};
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

double run_client() {
  brisel_core::cloud::client::HttpCloudProcessor processor(fixture().cloud.base_url(), "tok");
  const auto start = Clock::now();
  auto handle = processor.submit(fixture().audio, fixture().request);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!handle) {
    std::fprintf(stderr, "the upload failed: %s\n", handle.error().display().c_str());
    std::abort();
  }
  return seconds;
}

std::vector<double> shares;

void BM_Upload100MB(benchmark::State& state) {
  shares.clear();  // only the measured run counts, not the warm-up
  bool client_first = true;
  for (auto _ : state) {
    double client_s = 0, curl_s = 0;
    if (client_first) {
      client_s = run_client();
      curl_s = run_curl();
    } else {
      curl_s = run_curl();
      client_s = run_client();
    }
    client_first = !client_first;
    state.SetIterationTime(client_s);
    shares.push_back(curl_s / client_s);
    state.counters["client_MBps"] = 100.0 / client_s;
    state.counters["curl_MBps"] = 100.0 / curl_s;
  }
}

using bench::quantile;

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("cloud_upload_100MB/client_vs_curl", BM_Upload100MB)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!shares.empty()) {
    std::printf("Cloud upload throughput / curl's, 100 MB to 127.0.0.1 (%zu runs): median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                shares.size(), quantile(shares, 0.5), quantile(shares, 0.25), quantile(shares, 0.75), quantile(shares, 0.0), quantile(shares, 1.0));
  }
  return 0;
}
