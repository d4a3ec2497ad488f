// The cloud upload's throughput: a 100 MB recording posted as the job form to a fake service on
// 127.0.0.1 (which reads the body as a stream), beside the curl program posting the same form
// (the same metadata text and file part) to the same service.
//
// Each iteration runs both, in alternating order; the figure per iteration is curl's time over
// the client's, i.e. the client's throughput as a share of curl's. The client's time includes its
// token check before the upload. Prints the median share with its spread.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "peer_race.h"
#include "support/fake_cloud.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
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
  const std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null",
                                         "--header", "Authorization: Bearer tok",
                                         "--form-string", "metadata=" + fixture().request.to_json_text(),
                                         "--form", "audio=@" + fixture().audio.string() + ";filename=audio;type=application/octet-stream",
                                         fixture().cloud.base_url() + "/v1/jobs"};
  return bench::seconds_of([&] { bench::run_program(args); });
}

double run_client() {
  brisel_core::cloud::client::HttpCloudProcessor processor(fixture().cloud.base_url(), "tok");
  return bench::seconds_of([&] {
    auto handle = processor.submit(fixture().audio, fixture().request);
    if (!handle) {
      std::fprintf(stderr, "the upload failed: %s\n", handle.error().display().c_str());
      std::abort();
    }
  });
}

std::vector<double> shares;

void BM_Upload100MB(benchmark::State& state) { bench::race(state, shares, {"client", run_client}, {"curl", run_curl}, 100.0); }

}  // namespace

int main(int argc, char** argv) {
  return bench::run_race_bench(argc, argv, "cloud_upload_100MB/client_vs_curl", BM_Upload100MB, 8, fixture,
                               "Cloud upload throughput / curl's, 100 MB to 127.0.0.1", shares);
}
