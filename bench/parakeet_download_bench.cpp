// The Parakeet model download's throughput: a 200 MB model of four files served from memory by the
// fake model service on 127.0.0.1, fetched by the engine into an empty folder, beside the curl program fetching
// the same four files from the same host in one run (one process, one connection reused) into
// another empty folder.
//
// Each iteration runs both, in alternating order; the figure per iteration is curl's time over
// the engine's, i.e. the engine's throughput as a share of curl's. Prints the median share with
// its spread; the aim is at least 0.90. The engine flushes each file to the disk before it takes
// its name and curl leaves its files to the system: where the disk writes slower than the loopback
// delivers, the engine's time is the disk's, and the share falls short of 1 by that much.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "parakeet_engine/parakeet_engine.h"
#include "peer_race.h"
#include "support/fake_model_service.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::parakeet_engine::parakeet_engine;

const std::vector<ArtifactSpec> kArtifacts = {
    {"encoder-model.int8.onnx", 190'000'000}, {"decoder_joint-model.int8.onnx", 9'800'000}, {"nemo128.onnx", 139'764}, {"vocab.txt", 93'939}};

struct Fixture {
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::FakeModelService host;
  std::string files_url = host.base_url() + "/v1/models/tolmar/files/";
  std::shared_ptr<ParakeetEngine> engine;

  Fixture() {
    char seed = 1;
    for (const auto& a : kArtifacts) {
      std::string bytes(a.size, '\0');
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = seed++;
      host.set_file(a.name, std::move(bytes));
    }
    // The files are not graphs, and curl opens nothing: the transfer alone is compared.
    EngineOptions options;
    options.open_model = [](const fs::path&, bool) -> std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> { return {}; };
    options.check_graphs = [](const fs::path&, bool) -> std::expected<void, std::string> { return {}; };
    engine = ParakeetEngine::new_with_models_dir(dir.path(), std::move(options)).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double run_curl() {
  const fs::path into = fixture().dir.path() / "curl";
  fs::remove_all(into);
  fs::create_directories(into);
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail"};
  for (const auto& a : kArtifacts) {
    args.push_back("--output");
    args.push_back((into / a.name).string());
    args.push_back(fixture().files_url + a.name);
  }
  return bench::seconds_of([&] { bench::run_program(args); });
}

double run_engine() {
  const fs::path into = fixture().dir.path() / "engine";
  fs::remove_all(into);
  std::expected<void, DownloadError> done;
  const double seconds = bench::seconds_of(
      [&] { done = fixture().engine->download_model_detailed_from_source("bench", into, fixture().files_url, kArtifacts, nullptr); });
  if (!done) {
    std::fprintf(stderr, "the download failed: %s\n", done.error().message.c_str());
    std::abort();
  }
  return seconds;
}

std::vector<double> shares;

void BM_Download200MB(benchmark::State& state) { bench::race(state, shares, {"engine", run_engine}, {"curl", run_curl}, 200.0); }

}  // namespace

int main(int argc, char** argv) {
  return bench::run_race_bench(argc, argv, "parakeet_download_200MB/engine_vs_curl", BM_Download200MB, 8, fixture,
                               "Parakeet download throughput / curl's, 200 MB from 127.0.0.1", shares);
}
