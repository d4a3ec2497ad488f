// The Danish model download's throughput: a 300 MB model of seven files served by a fake Brisel
// Cloud on 127.0.0.1, fetched and checked by the download into an empty folder, beside the curl
// program fetching the same seven files from the same service in one run (one process, one
// connection reused) followed by sha256sum over them.
//
// Each iteration runs both, in alternating order; the figure per iteration is the peer's time
// over the download's, i.e. the download's throughput as a share of curl's and sha256sum's.
// Prints the median share with its spread.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/manager.h"
#include "engines/tolmar/download.h"
#include "peer_race.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_model_service.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dl = brisel_core::engines::tolmar::download;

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

double run_peer() {
  const fs::path into = fixture().dir.path() / "peer";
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
  return bench::seconds_of([&] {
    bench::run_program(curl, true);
    // sha256sum's listing is not wanted on the benchmark's output.
    bench::run_program(sha, true);
  });
}

double run_download() {
  const fs::path data = fixture().dir.path() / "data";
  fs::remove_all(data);
  QuietHost host(data);
  brisel_core::sync::CancelToken never;
  std::expected<void, dl::DownloadError> done;
  const double seconds = bench::seconds_of([&] { done = dl::download(host, fixture().context, never); });
  if (!done) {
    std::fprintf(stderr, "the download failed: %s\n", done.error().message().c_str());
    std::abort();
  }
  return seconds;
}

std::vector<double> shares;

void BM_Download300MB(benchmark::State& state) {
  bench::race(state, shares, {"download", run_download}, {"curl_sha256sum", run_peer}, kMegabytes);
  fs::remove_all(fixture().dir.path() / "data");
  fs::remove_all(fixture().dir.path() / "peer");
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_race_bench(argc, argv, "tolmar_download_300MB/download_vs_curl_sha256sum", BM_Download300MB, 6, fixture,
                               "Tolmar download throughput / (curl + sha256sum)'s, 300 MB from 127.0.0.1", shares);
}
