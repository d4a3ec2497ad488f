// The speaker-separation models against a fake release host on 127.0.0.1: what is fetched and
// when, the progress it reports, archives that are incomplete, cut off or hostile, two callers at
// once, and a host that stalls.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "audio/diarization/job.h"
#include "audio/diarization/models.h"
#include "database/manager.h"
#include "process/child_process.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace diarization = app_lib::audio::diarization;
using app_lib::test_support::CommandHarness;
using brisel_core::test_support::FakeHttpServer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kArchivePath(diarization::kSegmentationArchivePath);
const std::string kEmbeddingPath(diarization::kEmbeddingModelPath);

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// One entry of a test archive: a file with its data, a folder, or a link to `target`.
struct Entry {
  std::string name;
  std::string kind = "file";  // "file", "dir", "sym", "hard"
  std::string data{};
  std::string target{};
};

// A .tar.bz2 archive holding `entries` exactly as named (no leading "/" is stripped), made with
// Python's tarfile.
std::string tar_bz2(const std::vector<Entry>& entries, const fs::path& scratch) {
  static constexpr const char* kScript = R"py(
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:bz2") as t:
    for e in json.load(sys.stdin):
        i = tarfile.TarInfo(e["name"])
        if e["kind"] == "dir":
            i.type, i.mode = tarfile.DIRTYPE, 0o755
            t.addfile(i)
        elif e["kind"] in ("sym", "hard"):
            i.type, i.linkname = (tarfile.SYMTYPE if e["kind"] == "sym" else tarfile.LNKTYPE), e["target"]
            t.addfile(i)
        else:
            data = bytes.fromhex(e["data"])
            i.size, i.mode = len(data), 0o644
            t.addfile(i, io.BytesIO(data))
)py";
  json listing = json::array();
  for (const auto& e : entries) {
    std::string hex;
    for (unsigned char c : e.data) hex += fmt::format("{:02x}", c);
    listing.push_back({{"name", e.name}, {"kind", e.kind}, {"data", hex}, {"target", e.target}});
  }
  const fs::path out = scratch / "made.tar.bz2";
  const std::string input = listing.dump();
  auto ran = brisel_core::process::run("/usr/bin/python3", {"/usr/bin/python3", "-c", kScript, out.string()},
                                       brisel_core::process::RunOptions{.input = input, .timeout = 60s});
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error());
  return read_file(out);
}

// A .tar.bz2 archive at bzip2's `level` of the files `zeros` (name, bytes of zeros) and then
// `empty` empty files, made with Python's tarfile: a few kilobytes that unpack to as much as asked.
std::string bomb_tar_bz2(int level, const std::vector<std::pair<std::string, std::uint64_t>>& zeros, std::uint64_t empty, const fs::path& scratch) {
  static constexpr const char* kScript = R"py(
import io, json, sys, tarfile
class Zeros(io.RawIOBase):
    def __init__(self, n): self.left = n
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left); b[:n] = bytes(n); self.left -= n; return n
spec = json.load(sys.stdin)
with tarfile.open(sys.argv[1], "w:bz2", compresslevel=spec["level"]) as t:
    for name, size in spec["zeros"]:
        i = tarfile.TarInfo(name); i.size, i.mode = size, 0o644
        t.addfile(i, io.BufferedReader(Zeros(size), 1 << 20))
    for k in range(spec["empty"]):
        i = tarfile.TarInfo("sherpa-onnx-pyannote-segmentation-3-0/e%d" % k); i.mode = 0o644
        t.addfile(i)
)py";
  json spec{{"level", level}, {"zeros", json::array()}, {"empty", empty}};
  for (const auto& [name, size] : zeros) spec["zeros"].push_back({name, size});
  const fs::path out = scratch / "bomb.tar.bz2";
  const std::string input = spec.dump();
  auto ran = brisel_core::process::run("/usr/bin/python3", {"/usr/bin/python3", "-c", kScript, out.string()},
                                       brisel_core::process::RunOptions{.input = input, .timeout = 300s});
  EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error());
  return read_file(out);
}

// The release host: each path serves what the test put there (404 when nothing), counting the
// requests; with `delay` each answer waits that long first.
struct ReleaseHost {
  std::mutex mutex;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> requests;
  std::chrono::milliseconds delay{0};
  std::unique_ptr<FakeHttpServer> server;

  ReleaseHost() {
    server = std::make_unique<FakeHttpServer>([this](httplib::Server& s) {
      for (const std::string& path : {kArchivePath, kEmbeddingPath}) {
        s.Get(path, [this, path](const httplib::Request&, httplib::Response& res) {
          std::optional<std::string> body;
          std::chrono::milliseconds wait;
          {
            std::lock_guard lock(mutex);
            ++requests[path];
            if (auto it = bodies.find(path); it != bodies.end()) body = it->second;
            wait = delay;
          }
          if (wait.count() > 0) server->pause(wait);
          if (!body) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
          }
          res.set_content(*body, "application/octet-stream");
        });
      }
    });
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex);
    bodies[path] = std::move(body);
  }
  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    delay = d;
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex);
    return requests[path];
  }
};

class DiarizationModels : public testing::Test {
 protected:
  CommandHarness h{[](app_lib::ipc::CommandTable&) {}};
  ReleaseHost host;
  fs::path folder = h.data_dir() / "models" / "diarization";
  fs::path segmentation = folder / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
  fs::path embedding = folder / "nemo_en_titanet_small.onnx";
  brisel_core::http::ClientOptions quick{.connect_timeout = 2000ms, .no_data_timeout = 500ms};
  // The files served here are bytes, not models: what is fetched is under test, not the trial.
  const diarization::SpeakerTrial untried{};
  const std::string model_bytes = random_bytes(300'000, 1);
  const std::string embedding_bytes = random_bytes(200'000, 2);

  void SetUp() override {
    diarization::models_ready(h.app()).store(false);
    // The prefetch proves the models with the separation engines' trial: these load no file.
    diarization::job_seams().engines = diarization::ClusteringEngines{};
    auto db = h.open_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), diarization::kReleaseHostSetting, host.server->base_url()));
  }
  void TearDown() override {
    if (auto state = h.app().state().get<app_lib::state::AppState>()) state->db_manager->cleanup();
    diarization::models_ready(h.app()).store(false);
    diarization::reset_job_seams();
  }

  std::string good_archive() {
    return tar_bz2({{"sherpa-onnx-pyannote-segmentation-3-0/", "dir"},
                    {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "file", model_bytes},
                    {"sherpa-onnx-pyannote-segmentation-3-0/README.md", "file", "about"}},
                   h.root());
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : h.events()) {
      if (e.name == "diarization-progress") out.push_back(e.payload);
    }
    return out;
  }
  // Everything in the models folder, relative to it.
  std::set<std::string> folder_contents() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
    return out;
  }
};

TEST_F(DiarizationModels, BothPresentFetchesNothing) {
  write_file(segmentation, "");  // an empty file counts as present
  write_file(embedding, "e");
  auto paths = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->segmentation, segmentation);
  EXPECT_EQ(paths->embedding, embedding);
  EXPECT_TRUE(diarization::models_ready(h.app()).load());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(host.count(kArchivePath) + host.count(kEmbeddingPath), 0);
}

TEST_F(DiarizationModels, OnlyTheEmbeddingModelMissing) {
  write_file(segmentation, "s");
  host.serve(kEmbeddingPath, embedding_bytes);
  auto paths = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(progress(), std::vector<json>{json({{"meeting_id", "meeting-1"},
                                                {"stage", "downloading_models"},
                                                {"progress_percentage", 10},
                                                {"message", "Downloading speaker embedding model..."}})});
  EXPECT_EQ(host.count(kEmbeddingPath), 1);
  EXPECT_EQ(host.count(kArchivePath), 0);
  EXPECT_EQ(read_file(embedding), embedding_bytes);
  EXPECT_EQ(folder_contents(), (std::set<std::string>{"sherpa-onnx-pyannote-segmentation-3-0", "sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                                                      "nemo_en_titanet_small.onnx"}));
}

// The environment names the host only where no setting does: the launch prefetch runs before
// the database is open.
TEST_F(DiarizationModels, TheEnvironmentNamesTheHostWhenNoSettingDoes) {
  write_file(segmentation, "s");
  host.serve(kEmbeddingPath, embedding_bytes);
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*h.app().state().get<app_lib::state::AppState>()->pool(), diarization::kReleaseHostSetting, ""));
  ::setenv(diarization::kReleaseHostVariable, host.server->base_url().c_str(), 1);
  auto paths = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ::unsetenv(diarization::kReleaseHostVariable);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(host.count(kEmbeddingPath), 1);
}

TEST_F(DiarizationModels, OnlyTheSegmentationModelMissingThroughThePrefetch) {
  write_file(embedding, "e");
  host.serve(kArchivePath, good_archive());
  app_lib::test_support::LogCapture log;
  // The prefetch goes with the default limits; the host answers at once.
  diarization::prefetch_diarization_models(h.app());
  EXPECT_EQ(log.count("Diarization models ready (prefetch)"), 1u);
  EXPECT_TRUE(diarization::models_ready(h.app()).load());
  const auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["meeting_id"], "__prefetch__");
  EXPECT_EQ(events[0]["progress_percentage"], 0);
  EXPECT_EQ(events[0]["message"], "Downloading speaker segmentation model...");
  EXPECT_EQ(host.count(kArchivePath), 1);
  EXPECT_EQ(read_file(segmentation), model_bytes);
  // The archive is gone once unpacked, and so is the folder it was unpacked in.
  EXPECT_EQ(folder_contents(), (std::set<std::string>{"sherpa-onnx-pyannote-segmentation-3-0", "sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                                                      "nemo_en_titanet_small.onnx"}));
}

TEST_F(DiarizationModels, RefusedDownloadsLeaveNothing) {
  app_lib::test_support::LogCapture log;
  // Nothing served: the archive is a 404.
  auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("404 Not Found"), std::string::npos) << failed.error();
  EXPECT_FALSE(diarization::models_ready(h.app()).load());
  EXPECT_TRUE(folder_contents().empty());

  // The segmentation model is there; the embedding model is a 404.
  write_file(segmentation, "s");
  failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("404 Not Found"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(embedding));
  EXPECT_FALSE(fs::exists(folder / "nemo_en_titanet_small.part"));
  EXPECT_FALSE(diarization::models_ready(h.app()).load());

  diarization::prefetch_diarization_models(h.app());
  EXPECT_EQ(log.count_starting("Diarization model prefetch failed (non-fatal): HTTP status 404 Not Found"), 1u);
}

TEST_F(DiarizationModels, AnArchiveWithoutTheModelNamesThePath) {
  write_file(embedding, "e");
  host.serve(kArchivePath, tar_bz2({{"sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx", "file", "x"}, {"model.onnx", "file", "y"}},
                                   h.root()));
  auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Segmentation model archive did not contain expected file: " + segmentation.string());
  EXPECT_FALSE(fs::exists(folder / "segmentation.tar.bz2"));
  EXPECT_FALSE(fs::exists(segmentation));
  EXPECT_FALSE(diarization::models_ready(h.app()).load());
}

TEST_F(DiarizationModels, HostileArchivesAreRefusedAndWriteNothingOutside) {
  write_file(embedding, "e");
  const fs::path outside = h.root() / "outside";
  fs::create_directories(outside);
  const std::string model = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"climbing out", {{"sherpa-onnx-pyannote-segmentation-3-0/../../../outside/x", "file", "pwned"}, {model, "file", "m"}}},
      {"an absolute name", {{(outside / "abs").string(), "file", "pwned"}, {model, "file", "m"}}},
      {"a link out, then a file through it",
       {{"sherpa-onnx-pyannote-segmentation-3-0/out", "sym", "", outside.string()},
        {"sherpa-onnx-pyannote-segmentation-3-0/out/x", "file", "pwned"},
        {model, "file", "m"}}},
      {"a relative link climbing out", {{"sherpa-onnx-pyannote-segmentation-3-0/up", "sym", "", "../../outside"}, {model, "file", "m"}}},
      {"the model as a link to another file", {{model, "sym", "", "/etc/passwd"}}},
      {"a hard link to a file outside", {{model, "hard", "", "/etc/passwd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.serve(kArchivePath, tar_bz2(c.entries, h.root()));
    auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("leads outside the models folder"), std::string::npos) << failed.error();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(segmentation));
    // Only the archive stays, for the next attempt to fetch again over it.
    EXPECT_EQ(folder_contents(), (std::set<std::string>{"nemo_en_titanet_small.onnx", "segmentation.tar.bz2"}));
  }
  EXPECT_FALSE(diarization::models_ready(h.app()).load());
}

// A few kilobytes of archive that unpack to far more than a model: a model of 128 MiB of zeros
// (at bzip2 -1 and -9), entries passed over that hold 300 MiB in all, and 300,000 empty entries.
// Each stops at its bound, says so, and leaves in the models folder only the archive (for the
// next attempt to fetch again over) and the embedding model; an honest archive then unpacks as
// ever. Before the bounds, the unpacking wrote every entry whole.
TEST_F(DiarizationModels, ArchivesThatUnpackToMoreThanAModelStopAtTheirBound) {
  write_file(embedding, "e");
  const std::string model = std::string(diarization::kSegmentationFolder) + "/model.onnx";
  struct Case {
    const char* what;
    int level;
    std::vector<std::pair<std::string, std::uint64_t>> zeros;
    std::uint64_t empty;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a model of zeros at -1", 1, {{model, 128ull << 20}}, 0, "its entry \"" + model + "\" holds more than 67108864 bytes"},
      {"a model of zeros at -9", 9, {{model, 128ull << 20}}, 0, "its entry \"" + model + "\" holds more than 67108864 bytes"},
      {"entries passed over",
       9,
       {{"a/1", 60ull << 20}, {"a/2", 60ull << 20}, {"a/3", 60ull << 20}, {"a/4", 60ull << 20}, {"a/5", 60ull << 20}, {model, 10}},
       0,
       "it holds more than 268435456 bytes in all"},
      {"300,000 empty entries", 9, {{model, 10}}, 300'000, "it holds more than 256 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = bomb_tar_bz2(c.level, c.zeros, c.empty, h.root());
    EXPECT_LT(archive.size(), 1u << 20);
    host.serve(kArchivePath, archive);
    auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The speaker segmentation model archive was refused: " + c.said +
                                  ", more than a speaker model archive holds; its unpacking was stopped and what it wrote removed");
    EXPECT_EQ(folder_contents(), (std::set<std::string>{"nemo_en_titanet_small.onnx", "segmentation.tar.bz2"}));
    EXPECT_FALSE(diarization::models_ready(h.app()).load());
  }
  host.serve(kArchivePath, good_archive());
  auto paths = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(read_file(segmentation), model_bytes);
}

TEST_F(DiarizationModels, AnUnpackingCutOffLeavesNoModelAndIsFetchedAgain) {
  write_file(embedding, "e");
  const std::string whole = good_archive();
  host.serve(kArchivePath, whole.substr(0, whole.size() / 2));
  auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(segmentation));
  EXPECT_FALSE(fs::exists(folder / ".segmentation-unpack"));
  // A folder an unpacking cut off by a crash left behind does not count either.
  write_file(folder / ".segmentation-unpack" / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx", "half");

  host.serve(kArchivePath, whole);
  auto paths = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(host.count(kArchivePath), 2);
  EXPECT_EQ(read_file(segmentation), model_bytes);
  EXPECT_FALSE(fs::exists(folder / ".segmentation-unpack"));
  EXPECT_FALSE(fs::exists(folder / "segmentation.tar.bz2"));
}

TEST_F(DiarizationModels, TwoCallersAtOnceFetchEachFileOnce) {
  host.serve(kArchivePath, good_archive());
  host.serve(kEmbeddingPath, embedding_bytes);
  host.set_delay(300ms);  // both callers are well inside the first fetch when it answers
  // A delay that close to the quick no-data limit could trip it on a loaded machine.
  auto patient = quick;
  patient.no_data_timeout = 30s;
  std::atomic<int> ready{0};
  std::vector<std::expected<diarization::ModelPaths, std::string>> results(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = diarization::ensure_diarization_models(h.app(), "meeting-" + std::to_string(i), patient, untried);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.count(kArchivePath), 1);
  EXPECT_EQ(host.count(kEmbeddingPath), 1);
  EXPECT_EQ(read_file(segmentation), model_bytes);
  EXPECT_EQ(read_file(embedding), embedding_bytes);
  // Each step was reported once, by whichever caller fetched it; the other only waited.
  EXPECT_EQ(progress().size(), 2u);
}

TEST_F(DiarizationModels, AStalledHostFailsInTime) {
  write_file(segmentation, "s");
  host.serve(kEmbeddingPath, embedding_bytes);
  host.set_delay(60s);  // far past the no-data limit; the server's stop ends the wait
  const auto started = std::chrono::steady_clock::now();
  auto failed = diarization::ensure_diarization_models(h.app(), "meeting-1", quick, untried);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no data received for 500 ms"), std::string::npos) << failed.error();
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(fs::exists(embedding));
  EXPECT_FALSE(diarization::models_ready(h.app()).load());
}

// A download takes a body of 1 byte to its window's most, whether the host announces the length
// or sends none; anything else leaves neither the file nor its partial file.
TEST_F(DiarizationModels, ADownloadKeepsToItsSizeWindow) {
  FakeHttpServer files([](httplib::Server& s) {
    s.Get("/(\\d+)/(sized|unsized)", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      if (req.matches[2] == "sized") {
        res.set_content(std::string(size, 'm'), "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream", [size, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        const std::size_t piece = std::min<std::size_t>(size - sent, 4096);
        if (piece > 0) sink.write(std::string(piece, 'm').data(), piece);
        sent += piece;
        if (sent == size) sink.done();
        return true;
      });
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 300;
      res.set_header("Location", "/1000/sized");
      res.set_content("a list of choices", "text/plain");
    });
  });
  const fs::path destination = folder / "model.onnx";
  fs::create_directories(folder);
  struct Case {
    std::string path;
    bool installed;
  };
  const Case cases[] = {{"/1000/sized", true}, {"/1000/unsized", true}, {"/1001/sized", false},
                        {"/50000/unsized", false}, {"/0/sized", false}, {"/moved", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(destination);
    auto done = diarization::download_file(files.url(c.path), destination, 1000, quick);
    EXPECT_EQ(done.has_value(), c.installed) << (done ? "" : done.error());
    EXPECT_EQ(fs::exists(destination), c.installed);
    if (c.installed) { EXPECT_EQ(fs::file_size(destination), 1000u); }
    EXPECT_FALSE(fs::exists(folder / "model.part"));
  }
}

}  // namespace
