// The on-device model manager against a fake model hub on 127.0.0.1: the scan's size window, and
// downloads that resume a part file, break, stall, are cancelled or bring the wrong file, with the
// model's size shrunk to 10 MiB so a break inside the window needs only a small file.

#include "onboarding/builtin_ai/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/raw_receiver.h"
#include "support/scratch_dir.h"

namespace brisel_core::onboarding::builtin_ai::manager {
namespace {
using brisel_core::test_support::read_file;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::FakeHttpServer;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr const char* kModel = "gemma3:1b";
constexpr const char* kFile = "gemma-3-1b-it-Q8_0.gguf";

std::string model_bytes(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  body.replace(0, 4, "GGUF");
  return body;
}

// A model hub serving one file; how it serves it is the test's to set.
class FakeHub {
 public:
  FakeHub()
      : server_([this](httplib::Server& s) {
          // The hub answers ranges itself (or ignores them), so the library must not apply them again.
          s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
          });
          s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        }) {}

  std::string base_url() const { return server_.base_url(); }
  std::string content = model_bytes(10 * kMiB);
  std::atomic<bool> honour_range{true};
  std::atomic<bool> with_length{true};
  // The connection breaks once this many bytes of the file have gone out.
  std::atomic<std::uint64_t> break_at{UINT64_MAX};
  // The server goes silent once this many bytes of the file have gone out.
  std::atomic<std::uint64_t> stall_at{UINT64_MAX};
  // While held, the server waits after its first piece.
  std::atomic<bool> hold{false};
  std::atomic<int> requests{0};
  // Not 0: every request is answered with this status and no body.
  std::atomic<int> refuse_with{0};
  std::string last_range() {
    std::lock_guard lock(mutex_);
    return range_;
  }
  std::string last_path() {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    if (refuse_with != 0) {
      res.status = refuse_with;
      return;
    }
    std::uint64_t from = 0;
    {
      std::lock_guard lock(mutex_);
      range_ = req.has_header("Range") ? req.get_header_value("Range") : "";
      path_ = req.path;
      if (honour_range && range_.starts_with("bytes=")) from = std::stoull(range_.substr(6));
    }
    if (from > 0) res.status = 206;
    const std::uint64_t size = content.size() - from;
    auto provide = [this, from](std::size_t offset, httplib::DataSink& sink) {
      const std::uint64_t position = from + offset;
      if (position >= content.size()) {
        sink.done();
        return true;
      }
      if (position >= break_at) return false;
      if (position >= stall_at) {
        server_.pause(std::chrono::seconds(60));
        return false;
      }
      std::uint64_t piece = std::min<std::uint64_t>(256 * 1024, content.size() - position);
      piece = std::min(piece, std::min<std::uint64_t>(break_at, stall_at) - position);
      sink.write(content.data() + position, piece);
      while (hold && !server_.stopping()) server_.pause(milliseconds(2));
      return true;
    };
    if (with_length) {
      res.set_content_provider(size, "application/octet-stream",
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provide);
    }
  }

  std::mutex mutex_;
  std::string range_;
  std::string path_;
  FakeHttpServer server_;
};

class BuiltinManager : public ::testing::Test {
 protected:
  void SetUp() override { make_manager(); }

  void make_manager(milliseconds no_data = milliseconds(30'000)) {
    ManagerOptions options;
    options.hub_base_url = [url = hub.base_url()] { return url; };
    options.no_data_timeout = no_data;
    options.settle_pause = milliseconds(0);
    options.size_mb_override = [](std::string_view name) -> std::optional<std::uint64_t> {
      if (name == kModel) return 10;
      return std::nullopt;
    };
    manager = ModelManager::new_with_models_dir(dir.path() / "models" / "summary", options);
    ASSERT_TRUE(manager->init());
  }
  fs::path model_path() const { return dir.path() / "models" / "summary" / kFile; }
  fs::path part_path() const { return fs::path(model_path().string() + ".part"); }
  void write_part(std::size_t bytes) { std::ofstream(part_path(), std::ios::binary) << hub.content.substr(0, bytes); }
  ModelStatus status() { return manager->get_model_info(kModel)->status; }
  std::expected<void, ModelDownloadError> download(std::vector<DownloadProgress>* reports = nullptr) {
    return manager->download_model_detailed(kModel, [reports](const DownloadProgress& p) {
      if (reports) reports->push_back(p);
    });
  }

  test_support::ScratchDir dir;
  FakeHub hub;
  std::shared_ptr<ModelManager> manager;
};

TEST(BuiltinManagerScan, TheSizeWindowsEdgesOnSparseFiles) {
  test_support::ScratchDir dir;
  auto manager = ModelManager::new_with_models_dir(dir.path());
  ASSERT_TRUE(manager->init());
  const fs::path file = dir.path() / "Qwen3.5-2B-Q4_K_M.gguf";
  struct Case {
    std::uint64_t bytes;
    ModelStatus status;
  };
  const Case cases[] = {{1'151'336'448, ModelStatus::available()},
                        {1'151'336'447, ModelStatus::corrupted(1097, 1098)},
                        {1'409'286'143, ModelStatus::available()},
                        {1'409'286'144, ModelStatus::corrupted(1344, 1098)}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc);
    fs::resize_file(file, c.bytes);
    manager->scan_models();
    EXPECT_EQ(manager->get_model_info("qwen3.5:2b")->status, c.status) << c.bytes;
  }
  fs::remove(file);
  // A part file, however large, is not a model.
  std::ofstream(fs::path(file.string() + ".part"), std::ios::binary);
  fs::resize_file(fs::path(file.string() + ".part"), 1'200'000'000);
  manager->scan_models();
  EXPECT_EQ(manager->get_model_info("qwen3.5:2b")->status, ModelStatus::not_downloaded());
  EXPECT_EQ(manager->list_models().size(), 4u);
  EXPECT_FALSE(manager->get_model_info("llama3"));
  ModelInfo failed = *manager->get_model_info("qwen3.5:2b");
  failed.status = ModelStatus::failed("Download error: reset");
  const nlohmann::json error_entry = failed;
  EXPECT_EQ(error_entry["status"], nlohmann::json::parse(R"({"type":"error","message":"Download error: reset"})"));
  EXPECT_EQ(nlohmann::json(ModelStatus::corrupted(1097, 1098)), nlohmann::json::parse(R"({"type":"corrupted","file_size":1097,"expected_min_size":1098})"));
}

TEST_F(BuiltinManager, AFreshDownloadReportsAndRenamesTheCheckedFile) {
  std::vector<DownloadProgress> reports;
  ASSERT_TRUE(download(&reports));
  EXPECT_EQ(hub.last_path(), "/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf");
  EXPECT_EQ(hub.last_range(), "");
  EXPECT_TRUE(read_file(model_path()) == hub.content);
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_EQ(status(), ModelStatus::available());
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().downloaded_bytes, 0u);
  EXPECT_EQ(reports.front().total_bytes, 10 * kMiB);
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().speed_mbps, 0.0);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].percent, reports[i - 1].percent);

  // Present in the window: no request, one report of 100.
  reports.clear();
  ASSERT_TRUE(download(&reports));
  EXPECT_EQ(hub.requests, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].percent, 100);
}

TEST_F(BuiltinManager, APartFileIsResumedWithARangeOr206AppendsAnd200Truncates) {
  write_part(4 * kMiB);
  std::vector<DownloadProgress> reports;
  ASSERT_TRUE(download(&reports));
  EXPECT_EQ(hub.last_range(), "bytes=4194304-");
  EXPECT_EQ(reports.front().downloaded_bytes, 4 * kMiB);
  EXPECT_EQ(reports.front().total_bytes, 10 * kMiB);
  EXPECT_TRUE(read_file(model_path()) == hub.content);

  ASSERT_TRUE(manager->delete_model(kModel));
  write_part(4 * kMiB);
  hub.honour_range = false;
  reports.clear();
  ASSERT_TRUE(download(&reports));
  EXPECT_EQ(reports.front().downloaded_bytes, 0u);
  EXPECT_TRUE(read_file(model_path()) == hub.content) << "a 200 answer starts the part file again";

  // A part file larger than the window's maximum is not resumed.
  ASSERT_TRUE(manager->delete_model(kModel));
  hub.honour_range = true;
  std::ofstream(part_path(), std::ios::binary) << std::string(12 * kMiB, 'x');
  ASSERT_TRUE(download());
  EXPECT_EQ(hub.last_range(), "");
  EXPECT_TRUE(read_file(model_path()) == hub.content);
}

TEST_F(BuiltinManager, ABreakAt95PercentLeavesNoAvailableModelAndThePartFileIsResumed) {
  hub.break_at = 95 * hub.content.size() / 100;
  auto broken = download();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Stream interrupted - Network unstable: ")) << broken.error().message();
  EXPECT_EQ(status(), ModelStatus::failed("Stream interrupted - Network unstable"));
  EXPECT_FALSE(fs::exists(model_path()));
  EXPECT_EQ(fs::file_size(part_path()), hub.break_at.load());
  manager->scan_models();
  EXPECT_EQ(status(), ModelStatus::not_downloaded()) << "a part file inside the size window is not available";

  hub.break_at = UINT64_MAX;
  ASSERT_TRUE(download());
  EXPECT_EQ(hub.last_range(), "bytes=" + std::to_string(95 * hub.content.size() / 100) + "-");
  EXPECT_TRUE(read_file(model_path()) == hub.content);
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_EQ(status(), ModelStatus::available());
}

TEST_F(BuiltinManager, WithoutAContentLengthEveryPieceReportsZeroAndTheFileIsRenamedAfterTheCheck) {
  hub.with_length = false;
  std::vector<DownloadProgress> reports;
  ASSERT_TRUE(download(&reports));
  ASSERT_GE(reports.size(), 3u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.total_bytes, 0u);
    EXPECT_EQ(r.percent, 0);
  }
  EXPECT_EQ(reports.back().downloaded_mb, 0.0);
  EXPECT_TRUE(read_file(model_path()) == hub.content);
  EXPECT_EQ(status(), ModelStatus::available());
}

// The model is 10 MiB here: a part file is accepted from 9 MiB up to the last byte of 11 MiB.
// Bodies that end cleanly short of that, whether or not they announced their length, are not
// the model and wait as part files for a resume; a body that runs past it stops being written.
TEST_F(BuiltinManager, OnlyABodyInsideTheSizeWindowBecomesTheModel) {
  struct Case {
    const char* name;
    std::size_t size;
    bool with_length;
    std::string error;
    std::optional<std::uint64_t> part;  // what is left of the part file; none: no part file
  };
  const Case cases[] = {
      {"no length, 5 MiB", 5 * kMiB, false, "Stream interrupted - Network unstable: the body ended at 5242880 bytes, below the 9 MiB the model has at least", 5 * kMiB},
      {"1 MiB announced and sent", kMiB, true, "Stream interrupted - Network unstable: the body ended at 1048576 bytes, below the 9 MiB the model has at least", kMiB},
      {"no length, 20 MiB", 20 * kMiB, false, "Download error: the body went past the 11 MiB the model has at most", std::nullopt},
      {"20 MiB announced", 20 * kMiB, true, "Download error: the server announced 20971520 bytes, past the 11 MiB the model has at most", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manager->delete_model(kModel));
    hub.content = model_bytes(c.size);
    hub.with_length = c.with_length;
    auto downloaded = download();
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), ModelDownloadError(ModelDownloadFailure::Failed, c.error));
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_FALSE(manager->is_model_ready(kModel));
    EXPECT_EQ(status().kind, ModelStatus::Kind::Error);
    if (c.part) {
      ASSERT_TRUE(fs::exists(part_path()));
      EXPECT_EQ(fs::file_size(part_path()), *c.part);
    } else {
      EXPECT_FALSE(fs::exists(part_path()));
    }
  }

  // The short part file is resumed once the hub has the whole model.
  ASSERT_TRUE(manager->delete_model(kModel));
  hub.content = model_bytes(5 * kMiB);
  hub.with_length = false;
  ASSERT_FALSE(download());
  hub.content = model_bytes(10 * kMiB);
  hub.with_length = true;
  ASSERT_TRUE(download());
  EXPECT_EQ(hub.last_range(), "bytes=5242880-");
  EXPECT_TRUE(read_file(model_path()) == hub.content);
  EXPECT_TRUE(manager->is_model_ready(kModel));
}

TEST_F(BuiltinManager, AWrongFileIsRemovedAndAStallEndsTheDownload) {
  hub.content = "<!DOCTYPE html><html>not a model</html>" + std::string(10 * kMiB, ' ');
  auto html = download();
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "File validation failed: Invalid model file: magic number [60, 33, 68, 79] doesn't match GGUF/GGML");
  EXPECT_EQ(status().kind, ModelStatus::Kind::Error);
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_FALSE(fs::exists(model_path()));

  hub.content = model_bytes(10 * kMiB);
  hub.stall_at = kMiB;
  make_manager(milliseconds(300));
  auto stalled = download();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "Download timeout - No data received for 30 seconds");
  EXPECT_EQ(status(), ModelStatus::failed("Download timeout - No data received for 30 seconds"));
  EXPECT_EQ(fs::file_size(part_path()), kMiB);
}

TEST_F(BuiltinManager, CancelStopsBeforeTheNextPieceAndASecondDownloadIsRefused) {
  hub.hold = true;
  std::vector<DownloadProgress> reports;
  std::mutex reports_mutex;
  std::expected<void, ModelDownloadError> first;
  std::atomic<bool> started{false};
  std::thread running([&] {
    // Cancelled once part of the body is in the file, so that the next download has something to resume.
    first = manager->download_model_detailed(kModel, [&](const DownloadProgress& p) {
      if (p.downloaded_bytes > 0) started = true;
    });
  });
  EXPECT_TRUE(brisel_core::test_support::eventually([&] { return started.load(); })) << "the first download wrote nothing";
  EXPECT_EQ(manager->download_model_detailed(kModel),
            std::unexpected(ModelDownloadError(ModelDownloadFailure::Failed, "Download already in progress")));
  manager->cancel_download(kModel);
  EXPECT_EQ(status(), ModelStatus::not_downloaded());
  hub.hold = false;
  running.join();
  EXPECT_EQ(first, std::unexpected(ModelDownloadError(ModelDownloadFailure::Cancelled, "CANCELLED: Download cancelled by user")));
  EXPECT_EQ(status(), ModelStatus::not_downloaded());
  EXPECT_TRUE(fs::exists(part_path()));
  EXPECT_FALSE(fs::exists(model_path()));

  // The next download clears the request and resumes.
  ASSERT_TRUE(download());
  EXPECT_NE(hub.last_range(), "");
  EXPECT_TRUE(read_file(model_path()) == hub.content);
}

// However a download fails before the model is whole, it ends within its bound, frees the mark and
// leaves the entry as an error carrying the failure, never as a download that no longer runs.
TEST_F(BuiltinManager, EveryFailureEndsAsAnErrorAndFreesTheMark) {
  std::string refused;
  {
    FakeHub gone;
    refused = gone.base_url();
  }
  // A hub that takes the request and never answers, as behind a captive or dead network.
  test_support::RawReceiver silent({{.delay = std::chrono::seconds(60)}});
  FakeHub missing;
  missing.refuse_with = 404;
  struct Case {
    const char* what;
    std::string hub;
    const char* starts;
  };
  const Case cases[] = {
      {"connection refused", refused, "Failed to start download: "},
      {"no answer at all", silent.url(""), "Failed to start download: "},
      {"not found", missing.base_url(), "Download failed with status: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerOptions options;
    options.hub_base_url = [url = c.hub] { return url; };
    options.no_data_timeout = milliseconds(300);
    options.connect_timeout = milliseconds(2'000);
    const auto folder = dir.path() / "failing";
    auto failing = ModelManager::new_with_models_dir(folder, options);
    ASSERT_TRUE(failing->init());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      auto failed = failing->download_model_detailed(kModel);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message().starts_with(c.starts)) << failed.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
      EXPECT_EQ(failing->get_model_info(kModel)->status, ModelStatus::failed(failed.error().message()));
      EXPECT_EQ(nlohmann::json(failing->get_model_info(kModel)->status)["type"], "error");
    }
    // A later start over the same folder reads no download either.
    auto restarted = ModelManager::new_with_models_dir(folder, options);
    ASSERT_TRUE(restarted->init());
    EXPECT_EQ(restarted->get_model_info(kModel)->status, ModelStatus::not_downloaded());
  }
  EXPECT_EQ(manager->download_model_detailed("llama3"), std::unexpected(ModelDownloadError(ModelDownloadFailure::Failed, "Unknown model: llama3")));
}

TEST_F(BuiltinManager, DeleteRemovesTheModelAndItsPartFile) {
  write_part(kMiB);
  std::ofstream(model_path(), std::ios::binary) << "GGUF";
  ASSERT_TRUE(manager->delete_model(kModel));
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_FALSE(fs::exists(model_path()));
  EXPECT_EQ(status(), ModelStatus::not_downloaded());
  EXPECT_EQ(manager->delete_model("gemma3"), std::unexpected(std::string("Unknown model: gemma3")));
}

}  // namespace
}  // namespace brisel_core::onboarding::builtin_ai::manager
