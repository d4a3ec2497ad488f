// Parakeet model downloads against a scripted host on 127.0.0.1: a catalogue of four small files,
// fetched, skipped, resumed, refused, cut short, stalled and cancelled, with the files on disk,
// the requests the host saw, the progress reports and the model's status checked after each.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "parakeet_engine/downloads.h"
#include "parakeet_engine/parakeet_engine.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/model_files.h"
#include "sync/clock.h"
#include "tiny_models.h"

namespace {
namespace downloads_integration_test {

namespace fs = std::filesystem;
using namespace app_lib::parakeet_engine::parakeet_engine;
using app_lib::test_support::scratch_folder;
using brisel_core::test_support::FakeHttpServer;

// The engine's catalogue and the host's URLs are built around this single name, so the tests can
// find the model's row in the engine's table and its folder under the models directory.
constexpr auto kDownloadedModel = "parakeet-tdt-0.6b-v3-int8";

// Each byte is the seed plus i * 7 % 251, wrapped into a char, so the pattern repeats only every
// 251 bytes. A tail appended at the wrong offset therefore shows up: position 1000 is 247 steps
// into the pattern, not at its start. Files with different seeds differ at every position, so
// swapped contents are caught too.
std::string content_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

// One request as the host received it. The tests compare whole lists of these, so the order of the
// requests counts as well as their content.
struct Seen {
  std::string file;
  // Holds the header text as sent, for example "bytes=1000-" for a resume after 1000 bytes.
  std::string range;  // empty: a plain request
  bool operator==(const Seen&) const = default;
};

// Serves /m/<file> from `files`, honouring "Range: bytes=N-" with a 206; a script may answer first.
class ScriptedHost {
 public:
  using Script = std::function<bool(const std::string& file, const httplib::Request&, httplib::Response&)>;

  // Maps a file name to the bytes served for it. The handler reads the map without the mutex, so
  // tests change it only while no download runs.
  std::map<std::string, std::string> files;
  // Returns true once it has filled in the answer itself, and false to let the host serve the file
  // normally. It is called without the mutex, so tests replace it between downloads, not during
  // one.
  Script script;

  ScriptedHost()
      : server_([this](httplib::Server& s) {
          // The captured group is everything after "/m/", so a doubled slash in a URL would appear
          // as a leading slash in the recorded file name instead of being hidden.
          s.Get(R"(/m/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        }) {}

  std::string base_url() const { return server_.url("/m"); }
  const FakeHttpServer& server() const { return server_; }
  // Returns a copy taken under the lock, because the server's threads may still be adding
  // requests.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Called before a second download in the same test, so that seen() then lists that download's
  // requests alone.
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib would cut every answer to the requested range itself; this host answers
    // ranges (or ignores them) exactly as its script says.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The route's first capture, which is the artifact's name as the download put it in the URL.
    const std::string file = req.matches[1];
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script runs, so refused, stalled and broken requests are listed too. A
      // missing header reads as an empty string, which is how a plain request gets its empty
      // range.
      seen_.push_back({file, req.get_header_value("Range")});
    }
    if (script && script(file, req, res)) return;
    // A name outside the map throws here, so a test that changes the artifacts must change the
    // files with them.
    const std::string& body = files.at(file);
    const std::string range = req.get_header_value("Range");
    if (range.starts_with("bytes=")) {
      // "bytes=" is six characters long and stoull stops at the dash, so "bytes=1000-" gives 1000.
      // Only the open-ended form is understood; an end after the dash would be ignored.
      const std::size_t start = std::stoull(range.substr(6));
      res.status = 206;
      // The last position is inclusive, hence the minus one: a resume at 1000 of a 300000 byte
      // file answers "bytes 1000-299999/300000".
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
      res.set_content(body.substr(start), "application/octet-stream");
      return;
    }
    res.set_content(body, "application/octet-stream");
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last so that it is built after, and destroyed before, the mutex, the list, the files
  // and the script that its handler uses through this.
  FakeHttpServer server_;
};

// Gives each test a scratch folder, a host with four files and an engine whose catalogue points at
// that host. A test usually scripts the host or prepares files, calls download(), then compares
// the disk, the requests, the reports and the status. Members are destroyed in reverse order, so
// the engine goes before the clock and the host it was given.
class ParakeetDownloads : public testing::Test {
 protected:
  fs::path base = scratch_folder("parakeet-downloads");
  fs::path folder = base / "parakeet" / kDownloadedModel;
  ScriptedHost host;
  // Time moves only when a test advances it, which makes reports caused by elapsed time, and the
  // speeds in them, predictable.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  ModelSpec spec{.name = kDownloadedModel, .speed = "Test", .description = "Four small files", .artifacts = {}, .base_url = {}, .size_mb = 1};
  // The files served are not graphs: the transfer is what these tests look at, so the open after a
  // download is taken as passed, except where a test serves real graphs.
  OpenModel open_model = [](const fs::path&, bool) -> std::expected<void, brisel_core::engines::parakeet::model::ParakeetError> { return {}; };
  // Handed to the engine by make_engine() together with open_model, so replacing either has no
  // effect until the engine is made again.
  CheckGraphs check_graphs = [](const fs::path&, bool) -> std::expected<void, std::string> { return {}; };
  std::shared_ptr<ParakeetEngine> engine;

  // Guards the reports, which the download's thread appends while the test's thread may be polling
  // them.
  std::mutex reports_mutex;
  std::vector<DownloadProgress> reports;
  // An extra hook for a single test, run on the thread that reports. It is read without a lock, so
  // it is set and cleared only while no download runs.
  std::function<void(const DownloadProgress&)> on_report;

  void SetUp() override {
    const std::pair<const char*, std::size_t> sizes[] = {
        {"encoder-model.int8.onnx", 300'000}, {"decoder_joint-model.int8.onnx", 20'000}, {"nemo128.onnx", 1'000}, {"vocab.txt", 37}};
    // Each file gets the next seed, so the four contents differ and a file stored under another's
    // name fails the comparison.
    char seed = 'a';
    for (const auto& [name, size] : sizes) {
      spec.artifacts.push_back({name, size});
      host.files[name] = content_of(size, seed++);
    }
    // Must come before make_engine(), which copies the spec into the engine's catalogue.
    spec.base_url = host.base_url();
    make_engine();
  }

  // Replaces the engine with one built from the current spec, open_model and check_graphs. The
  // catalogue holds a copy of the spec, so a test that edits it must call this again. A failure to
  // build throws from value(), and the first scan runs here as well.
  void make_engine(DownloadLimits limits = {}) {
    engine = ParakeetEngine::new_with_models_dir(base, EngineOptions{.catalogue = {spec}, .open_model = open_model, .check_graphs = check_graphs, .clock = clock, .download_limits = limits}).value();
    ASSERT_TRUE(engine->discover_models());
  }

  // Runs one download on the calling thread and returns its result; tests that need to act
  // meanwhile wrap it in std::async. The old reports are cleared first, so reported() covers the
  // latest download only.
  std::expected<void, DownloadError> download(std::optional<std::string> base_url = std::nullopt) {
    {
      std::lock_guard lock(reports_mutex);
      reports.clear();
    }
    return engine->download_model_detailed(
        kDownloadedModel,
        [this](const DownloadProgress& p) {
          {
            std::lock_guard lock(reports_mutex);
            reports.push_back(p);
          }
          // Called after the lock is released, so the hook may itself call reported(); the mutex
          // is not recursive and would otherwise block its own thread.
          if (on_report) on_report(p);
        },
        std::move(base_url));
  }
  std::vector<DownloadProgress> reported() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  // Scans the folder again and returns what the scan finds, which can differ from what the
  // download left in the table. Where a test wants both, table_status() has to be called first.
  ModelStatus status() {
    const auto found = engine->discover_models();
    for (const auto& m : found.value()) {
      if (m.name == kDownloadedModel) return m.status;
    }
    throw std::logic_error("no model");
  }
  // The status the download left in the table, without a new scan: delete_model reads the table,
  // and its refusal names the status (call it only where the model must not be deletable).
  std::string table_status() {
    auto refused = engine->delete_model(kDownloadedModel);
    // The model was deletable after all, and is now gone. The text matches no expected status, so
    // the calling test fails.
    if (refused) return "deleted!";
    const std::string marker = "has status: ";
    const auto at = refused.error().find(marker);
    // Without the marker the whole message is returned, so a refusal for another reason is visible
    // in the failed comparison.
    return at == std::string::npos ? refused.error() : refused.error().substr(at + marker.size());
  }
  void expect_complete_files() {
    for (const auto& a : spec.artifacts) EXPECT_EQ(read_file(folder / a.name), host.files[a.name]) << a.name;
  }
  // With the default four files this is 300000 + 20000 + 1000 + 37 = 321037 bytes.
  std::uint64_t total() const { return expected_size(spec.artifacts); }
  // Returns a reference into the host's map: it follows later changes to that entry and dangles
  // once the entry is erased.
  const std::string& file(std::size_t i) { return host.files[spec.artifacts[i].name]; }
  fs::path path(std::size_t i) const { return folder / spec.artifacts[i].name; }
  // Where a download keeps a file's bytes until it is whole; the file's own name is then absent.
  fs::path partial(std::size_t i) const { return folder / (spec.artifacts[i].name + ".partial"); }
  // Returns the bytes kept for an unfinished file and checks on the way that the final name is
  // absent, since a file under its own name could be taken for a complete one.
  std::string kept_of(std::size_t i) {
    EXPECT_FALSE(fs::exists(path(i))) << "an unfinished file never has its name";
    return read_file(partial(i));
  }
};

// The requests of a download that starts from nothing: one per file, in catalogue order, without a
// range.
std::vector<Seen> plain_requests_for_all(const ModelSpec& spec) {
  std::vector<Seen> seen;
  for (const auto& a : spec.artifacts) seen.push_back({a.name, ""});
  return seen;
}

TEST_F(ParakeetDownloads, AFreshDownloadFetchesEveryFileAndReportsUpToTheFinalHundred) {
  ASSERT_TRUE(download());
  expect_complete_files();
  EXPECT_EQ(host.seen(), plain_requests_for_all(spec));
  EXPECT_EQ(status(), ModelStatus::available());

  const auto got = reported();
  // Four file ends and the final report are the least there can be; new percents inside the large
  // first file add more.
  ASSERT_GE(got.size(), 5u);
  // Time stands still, so every report but the last is a new percent or a file's end.
  std::uint8_t last = 0;
  std::uint64_t boundary = 0;
  std::vector<std::uint64_t> ends;
  // Builds the running sums 300000, 320000, 321000 and 321037, the byte counts at which a file
  // ends.
  for (const auto& a : spec.artifacts) ends.push_back(boundary += a.size);
  // Leaves out the last report, which is the only one allowed to say 100.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const auto& r = got[i];
    EXPECT_LE(r.progress, 99) << "report " << i;
    EXPECT_EQ(r.total_bytes, total());
    // File ends need their own exception: 320000 of 321037 bytes is already over 99 percent and
    // the value is capped at 99, so the two small files after it can bring no new percent.
    const bool file_end = std::find(ends.begin(), ends.end(), r.downloaded_bytes) != ends.end();
    EXPECT_TRUE(r.progress > last || file_end) << "report " << i << " at " << r.downloaded_bytes;
    EXPECT_GE(r.progress, last);
    last = r.progress;
  }
  EXPECT_EQ(got[got.size() - 2].downloaded_bytes, total()) << "the last file's end is reported at 99";
  EXPECT_EQ(got[got.size() - 2].progress, 99);
  const auto& final = got.back();
  EXPECT_EQ(final.progress, 100);
  EXPECT_EQ(final.downloaded_bytes, total());
  // The megabytes reported are units of 1048576 bytes, not of a million.
  EXPECT_DOUBLE_EQ(final.total_mb, static_cast<double>(total()) / 1'048'576.0);
  EXPECT_EQ(final.speed_mbps, 0.0) << "no time passed on the test's clock";
}

TEST_F(ParakeetDownloads, HalfASecondWithoutANewPercentMakesOneReport) {
  const std::string name = "encoder-model.int8.onnx";
  // With one file of a million bytes, a percent is 10000 bytes. The two pieces of 1000 bytes stay
  // at 0 percent, so only the passing of time can cause a report for them.
  spec.artifacts = {{name, 1'000'000}};
  host.files[name] = content_of(1'000'000, 'q');
  make_engine();
  const std::string& body = host.files[name];
  std::atomic<int> step{0};  // 1: the first bytes are out; 2: send a few more; 3: send the rest
  // The body is handed out in three pieces, each held back until the test allows it, so that the
  // clock moves at a known point of the transfer.
  host.script = [&](const std::string&, const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      auto wait_for = [&](int n) {
        while (step.load() < n && !host.server().stopping()) host.server().pause(std::chrono::milliseconds(2));
      };
      if (offset == 0) {
        step = 1;
        return sink.write(body.data(), 1000);
      }
      // The provider is called again with the number of bytes already written, so the offset tells
      // which piece is due.
      if (offset == 1000) {
        wait_for(2);
        return sink.write(body.data() + 1000, 1000);
      }
      if (offset < body.size()) {
        wait_for(3);
        return sink.write(body.data() + offset, body.size() - offset);
      }
      // A chunked body has no declared length; done() is what marks its end.
      sink.done();
      return true;
    });
    return true;
  };
  auto running = std::async(std::launch::async, [&] { return download(); });
  // The clock may move only after the request has reached the host, or the half second would pass
  // before there is a transfer to measure.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return step.load() == 1; }));
  clock->advance(std::chrono::milliseconds(500));
  step = 2;
  // Whichever of the two small pieces is read after the clock moved reports; the other does not.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return !reported().empty(); }));
  // The rest is released only after the timed report has been seen. Otherwise it could raise the
  // percent first and hide whether the elapsed time caused a report.
  step = 3;
  ASSERT_TRUE(running.get());
  const auto got = reported();
  // The timed report, at least one at the file's end, and the final one.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].progress, 0);
  EXPECT_TRUE(got[0].downloaded_bytes == 1000 || got[0].downloaded_bytes == 2000) << got[0].downloaded_bytes;
  // The speed is the bytes received, in units of 1048576, divided by the half second that passed:
  // for 2000 bytes about 0.0038.
  EXPECT_DOUBLE_EQ(got[0].speed_mbps, static_cast<double>(got[0].downloaded_bytes) / 1'048'576.0 / 0.5);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].progress, 0) << "no second report at 0 percent";
}

TEST_F(ParakeetDownloads, CompleteFilesAreSkippedWithoutARequest) {
  // Written under their final names at their exact sizes, which is what makes a file count as
  // complete.
  for (std::size_t i = 0; i < spec.artifacts.size(); ++i) write_file(path(i), file(i));
  ASSERT_TRUE(download());
  EXPECT_TRUE(host.seen().empty());
  const auto got = reported();
  ASSERT_EQ(got.size(), 5u) << "one report per complete file, then the final one";
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    sum += spec.artifacts[i].size;
    EXPECT_EQ(got[i].downloaded_bytes, sum);
    // Bytes found on disk count towards the progress but not towards the speed, as nothing was
    // transferred.
    EXPECT_EQ(got[i].speed_mbps, 0.0);
    EXPECT_LE(got[i].progress, 99);
  }
  EXPECT_EQ(got[3].progress, 99);
  EXPECT_EQ(got[4].progress, 100);
  EXPECT_EQ(status(), ModelStatus::available());
}

// What an earlier attempt kept lies under the partial name; an earlier version of the program kept
// it under the file's own name. Either way a shorter start is resumed, a longer or empty file
// starts over, and a partial file that is whole takes its name without a request.
TEST_F(ParakeetDownloads, ShorterFilesResumeAndLongerOrEmptyOnesStartOver) {
  // Both passes expect the same requests and results, so the two places where bytes may be kept
  // have to be treated alike.
  for (const bool under_own_name : {false, true}) {
    SCOPED_TRACE(under_own_name ? "kept under the file's own name" : "kept under the partial name");
    // The first pass leaves a complete model behind; without this the second would have finished
    // files beside the kept ones.
    fs::remove_all(folder);
    fs::create_directories(folder);
    host.forget();
    const auto keep = [&](std::size_t i) { return under_own_name ? path(i) : partial(i); };
    write_file(keep(0), file(0).substr(0, 1000));       // resumed
    // 20013 bytes where 20000 are expected. No range could repair that, so the file is requested
    // from its start.
    write_file(keep(1), file(1) + "overlong tail");      // fetched again, truncated
    write_file(keep(2), "");                             // fetched with a plain request
    // Placed under the partial name in both passes, because a whole file under its own name would
    // just be a complete one.
    write_file(partial(3), file(3));                     // whole: only named
    ASSERT_TRUE(download());
    expect_complete_files();
    for (std::size_t i = 0; i < spec.artifacts.size(); ++i) EXPECT_FALSE(fs::exists(partial(i))) << i;
    // No request for the fourth file: its size was already right and only the rename was left to
    // do.
    EXPECT_EQ(host.seen(), (std::vector<Seen>{{spec.artifacts[0].name, "bytes=1000-"}, {spec.artifacts[1].name, ""}, {spec.artifacts[2].name, ""}}));
    const auto got = reported();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].downloaded_bytes, 1000u) << "the kept part is reported before the rest streams";
    EXPECT_EQ(got[0].speed_mbps, 0.0);
  }
}

TEST_F(ParakeetDownloads, EachAnswerToAResumeIsHandledAsItsStatusSays) {
  const std::string& first = file(0);
  const std::string name = spec.artifacts[0].name;
  // Every case starts with the same 1000 bytes of the first file on disk and differs in how the
  // host answers the resume. Files other than the first are served normally.
  struct Case {
    const char* what;
    ScriptedHost::Script script;
    // Lists the first file's requests in order, which shows whether the download tried again
    // without a range.
    std::vector<Seen> requests;  // of the first file
    const char* error;           // null: the download succeeds
  };
  auto full = [&](httplib::Response& res) { res.set_content(first, "application/octet-stream"); };
  const std::vector<Case> cases = {
      {"200 to a range truncates and starts over",
       [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
         if (f != name) return false;
         full(res);
         return true;
       },
       {{name, "bytes=1000-"}}, nullptr},
      {"416 with the catalogue total fetches the file whole",
       [&](const std::string& f, const httplib::Request& req, httplib::Response& res) {
         if (f != name) return false;
         // Only the request with a range is refused; the plain one that follows gets the whole
         // file, hence the two expected requests.
         if (req.has_header("Range")) {
           res.status = 416;
           res.set_header("Content-Range", "bytes */" + std::to_string(first.size()));
         } else {
           full(res);
         }
         return true;
       },
       {{name, "bytes=1000-"}, {name, ""}}, nullptr},
      {"416 with another total fails",
       [&](const std::string& f, const httplib::Request& req, httplib::Response& res) {
         // A plain request would get the whole file and succeed, so a retry after this refusal
         // would show both in the result and in the request list.
         if (f != name || !req.has_header("Range")) return false;
         res.status = 416;
         res.set_header("Content-Range", "bytes */5");
         return true;
       },
       {{name, "bytes=1000-"}}, "416 response reports 5 total bytes, expected 300000"},
      {"a 206 for the wrong range fails",
       [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
         if (f != name) return false;
         res.status = 206;
         // The host sends the file from its start although byte 1000 was asked for. Appending that
         // answer would leave 301000 bytes with the beginning stored twice.
         res.set_header("Content-Range", "bytes 0-299999/300000");
         res.set_content(first, "application/octet-stream");
         return true;
       },
       {{name, "bytes=1000-"}}, "Partial response range 0-299999 / 300000 does not match 1000-299999 / 300000"},
      {"any other status fails with it",
       [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
         if (f != name) return false;
         res.status = 404;
         return true;
       },
       {{name, "bytes=1000-"}}, "Download failed for encoder-model.int8.onnx with status 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the disk for each case, since a successful case leaves every file complete and the
    // first would then be skipped.
    fs::remove_all(folder);
    write_file(partial(0), first.substr(0, 1000));
    host.forget();
    host.script = c.script;
    auto result = download();
    // Only the first file is compared, because a successful case goes on to request the other
    // three while a failed one stops.
    std::vector<Seen> of_first;
    for (const auto& s : host.seen()) {
      if (s.file == name) of_first.push_back(s);
    }
    EXPECT_EQ(of_first, c.requests);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      expect_complete_files();
      // The bytes that were there are not counted: the file's end is reported at its own size.
      const auto got = reported();
      // In a true resume the first report stands at the 1000 kept bytes; here they were thrown
      // away, so counting them would overstate the progress.
      EXPECT_NE(got.front().downloaded_bytes, 1000u);
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const DownloadProgress& p) { return p.downloaded_bytes == first.size(); }));
      EXPECT_EQ(status(), ModelStatus::available());
    } else {
      ASSERT_FALSE(result);
      EXPECT_FALSE(result.error().cancelled);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(kept_of(0), first.substr(0, 1000)) << "a refused answer writes nothing";
      // Asked before status(), whose scan replaces this entry with what it finds on disk.
      EXPECT_EQ(table_status(), "Missing");
      EXPECT_EQ(status(), ModelStatus::corrupted(1000, total())) << "a scan sees the shorter file";
    }
  }
}

TEST_F(ParakeetDownloads, BaseUrlsWithTrailingSlashesGiveOneSlash) {
  EXPECT_EQ(artifact_url("http://h/m", "a.onnx"), "http://h/m/a.onnx");
  EXPECT_EQ(artifact_url("http://h/m/", "a.onnx"), "http://h/m/a.onnx");
  EXPECT_EQ(artifact_url("http://h/m//", "a.onnx"), "http://h/m/a.onnx");
  ASSERT_TRUE(download(host.base_url() + "//"));
  // Any slash left over would become part of the recorded names, so plain names show that the
  // override was trimmed in the download as well.
  EXPECT_EQ(host.seen(), plain_requests_for_all(spec));
}

TEST_F(ParakeetDownloads, ShortLongAndUndeclaredBodiesAreJudgedByTheirBytes) {
  const std::string name = spec.artifacts[1].name;
  const std::string& body = file(1);
  // Makes a provider that sends all the bytes in one write and then ends the body without ever
  // declaring a length. It holds its own copy, so the bytes live as long as the provider does.
  auto chunked = [](std::string bytes) {
    return [bytes](std::size_t offset, httplib::DataSink& sink) {
      if (offset < bytes.size()) {
        sink.write(bytes.data() + offset, bytes.size() - offset);
      } else {
        sink.done();
      }
      return true;
    };
  };
  struct Case {
    const char* what;
    std::string served;
    const char* error;
    // Zero means the size is not fixed in advance: how much of an overlong body is stored depends
    // on how the reads happen to divide it.
    std::size_t kept;
  };
  const Case cases[] = {
      {"no Content-Length, exact bytes", body, nullptr, body.size()},
      {"no Content-Length, ends early", body.substr(0, 5000), "decoder_joint-model.int8.onnx stored 5000 bytes, expected exactly 20000 bytes", 5000},
      {"no Content-Length, one byte too many", body + "x", "decoder_joint-model.int8.onnx response exceeds its exact 20000 byte size", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    host.script = [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
      if (f != name) return false;
      res.set_chunked_content_provider("application/octet-stream", chunked(c.served));
      return true;
    };
    auto result = download();
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      expect_complete_files();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    // An overlong chunk is not written; what came before it is.
    const std::string kept = kept_of(1);
    EXPECT_LE(kept.size(), body.size());
    // Whatever was kept must be a true start of the file, or the resume below would build on wrong
    // bytes.
    EXPECT_EQ(kept, body.substr(0, kept.size()));
    if (c.kept) {
      EXPECT_EQ(kept.size(), c.kept);
    }
    // The scan counts the complete first file too: for the body that ends early, 300000 + 5000
    // bytes of 321037.
    EXPECT_EQ(status(), ModelStatus::corrupted(file(0).size() + kept.size(), total()));

    // The next download resumes where the file stops.
    host.script = nullptr;
    host.forget();
    ASSERT_TRUE(download());
    expect_complete_files();
    const auto seen = host.seen();
    ASSERT_FALSE(seen.empty());
    // If all 20000 right bytes were stored before the extra one arrived, the file needs no further
    // request and the first one seen belongs to the next file.
    if (kept.size() < body.size()) {
      EXPECT_EQ(seen.front(), (Seen{name, kept.empty() ? "" : "bytes=" + std::to_string(kept.size()) + "-"}));
    }
  }
}

TEST_F(ParakeetDownloads, AStalledBodyKeepsItsBytesAndTheNextDownloadResumes) {
  // A short limit keeps the test quick. It runs out although nobody advances the test's clock, so
  // it is measured in real time.
  make_engine(DownloadLimits{.no_data_timeout = std::chrono::milliseconds(1000)});
  const std::string name = spec.artifacts[0].name;
  const std::string& body = file(0);
  host.script = [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
    if (f != name) return false;
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // The first piece goes out at once; the next call then stays silent far longer than the
      // limit, with the connection still open.
      if (offset == 0) return sink.write(body.data(), 4096);
      host.server().pause(std::chrono::seconds(30));
      return false;
    });
    return true;
  };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Download timeout for encoder-model.int8.onnx: no data received for 30 seconds");
  EXPECT_EQ(table_status(), "Missing");
  EXPECT_EQ(kept_of(0), body.substr(0, 4096)) << "the received bytes are flushed";
  EXPECT_EQ(status(), ModelStatus::corrupted(4096, total()));

  make_engine();  // the real limit again, so that a slow machine cannot stall the resume
  host.script = nullptr;
  host.forget();
  ASSERT_TRUE(download());
  expect_complete_files();
  // The first request continues at byte 4096, so the bytes kept by the stalled download were used
  // and not fetched again.
  EXPECT_EQ(host.seen().front(), (Seen{name, "bytes=4096-"}));
}

TEST_F(ParakeetDownloads, ASecondDownloadOfTheModelIsRefusedAndTheFirstGoesOn) {
  const std::string name = spec.artifacts[0].name;
  // Set by the host when the first file is requested. A promise can be set only once, so this
  // script allows for a single request of that file.
  std::promise<void> arrived;
  std::atomic<bool> release{false};
  host.script = [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
    if (f != name) return false;
    arrived.set_value();
    while (!release.load() && !host.server().stopping()) host.server().pause(std::chrono::milliseconds(5));
    res.set_content(host.files[name], "application/octet-stream");
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return download(); });
  // Waiting for the request guarantees that the first download is registered and running before
  // the second one is tried.
  arrived.get_future().wait();
  EXPECT_EQ(status(), ModelStatus::downloading(0)) << "a scan during the download reads Downloading 0";
  auto second = engine->download_model_detailed(kDownloadedModel, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Download already in progress for model: parakeet-tdt-0.6b-v3-int8");
  // The host may answer now; the first download must still finish normally, which shows that the
  // refused call did not disturb its state.
  release = true;
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message;
  expect_complete_files();
  EXPECT_EQ(status(), ModelStatus::available());
}

TEST_F(ParakeetDownloads, UnknownModelsFailBeforeAnythingIsRegistered) {
  auto unknown = engine->download_model_detailed("nope", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Model nope not found");
  EXPECT_TRUE(host.seen().empty());
}

// ---- cancellation ----

TEST_F(ParakeetDownloads, ACancelBeforeTheFolderCreatesNothing) {
  // The transfer is called directly here, not through the engine, so that the token can be
  // cancelled before any work begins.
  brisel_core::sync::CancelToken cancel;
  cancel.cancel();
  const ProgressCallback none;
  // The job only points at the token, the callback and the clock, so these must outlive the call;
  // download_artifacts() runs to its end on this thread, so locals are enough.
  TransferJob job{.model = kDownloadedModel, .folder = folder, .base_url = host.base_url(), .artifacts = spec.artifacts, .cancel = &cancel,
                  .progress = &none, .set_status = nullptr, .clock = clock.get(), .limits = {}};
  auto result = download_artifacts(job);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().message, "Download cancelled by user");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(host.seen().empty());
}

// The host accepts the request and sends no answer, so the cancel has to interrupt the wait for
// the response head, before any body exists.
TEST_F(ParakeetDownloads, ACancelWhileTheRequestIsSentEndsTheDownload) {
  std::promise<void> arrived;
  host.script = [&](const std::string&, const httplib::Request&, httplib::Response& res) {
    arrived.set_value();
    host.server().pause(std::chrono::seconds(30));
    res.status = 500;
    return true;
  };
  auto running = std::async(std::launch::async, [&] { return download(); });
  // Without this wait the cancel could come before the request, which would be a different case.
  arrived.get_future().wait();
  auto outcome = engine->cancel_download_with_timeout(kDownloadedModel, std::chrono::seconds(5));
  // The wait runs on the test's clock: it ends when the download settles, not on time.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CancelDownloadOutcome::Cancelled);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(table_status(), "Missing");
}

TEST_F(ParakeetDownloads, ACancelMidBodyKeepsTheBytesForTheNextDownload) {
  const std::string name = spec.artifacts[0].name;
  const std::string& body = file(0);
  std::promise<void> streaming;
  host.script = [&](const std::string& f, const httplib::Request&, httplib::Response& res) {
    if (f != name) return false;
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // Half of the first file is sent and then nothing more, so the cancel finds a download
      // waiting in the middle of a body.
      if (offset == 0) return sink.write(body.data(), 150'000);
      host.server().pause(std::chrono::seconds(30));
      return false;
    });
    return true;
  };
  // The flag sits behind a shared_ptr because a std::function needs a copyable callable and
  // once_flag cannot be copied. It lets the promise be set once even if several reports carry the
  // same byte count.
  on_report = [&, once = std::make_shared<std::once_flag>()](const DownloadProgress& p) {
    if (p.downloaded_bytes == 150'000) std::call_once(*once, [&] { streaming.set_value(); });
  };
  auto running = std::async(std::launch::async, [&] { return download(); });
  // The report at 150000 bytes means that the download itself has taken them in, not merely that
  // the host has sent them.
  streaming.get_future().wait();
  EXPECT_EQ(engine->cancel_download_with_timeout(kDownloadedModel, std::chrono::seconds(5)), CancelDownloadOutcome::Cancelled);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(kept_of(0), body.substr(0, 150'000));
  // The hook refers to this test's local promise and has done its work; the resume below runs
  // without it.
  on_report = nullptr;

  host.script = nullptr;
  host.forget();
  ASSERT_TRUE(download());
  expect_complete_files();
  EXPECT_EQ(host.seen().front(), (Seen{name, "bytes=150000-"}));
}

TEST_F(ParakeetDownloads, ACancelAfterTheLastFileLeavesTheModelMissing) {
  // Stays empty if the hook never fires, so the check further down also proves that the report at
  // the last file's end was made.
  std::optional<std::expected<CancelDownloadOutcome, std::string>> outcome;
  on_report = [&](const DownloadProgress& p) {
    // Nothing else runs on the download's own thread, so the cancel answers at once.
    if (p.downloaded_bytes == total() && p.progress == 99) outcome = engine->cancel_download_with_timeout(kDownloadedModel, std::chrono::seconds(0));
  };
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CancelDownloadOutcome::Pending) << "the download is still running when its own report cancels it";
  for (const auto& r : reported()) EXPECT_LT(r.progress, 100) << "no final report after a cancel";
  expect_complete_files();
  // The order matters: the scan in status() marks the complete folder as available, and
  // table_status() after that would delete the model.
  EXPECT_EQ(table_status(), "Missing");
  EXPECT_EQ(status(), ModelStatus::available()) << "a later scan finds the folder complete";
}

TEST_F(ParakeetDownloads, ACancelWithNoDownloadAnswersCancelled) {
  EXPECT_EQ(engine->cancel_download_with_timeout(kDownloadedModel, std::chrono::seconds(5)), CancelDownloadOutcome::Cancelled);
}

// Files of exactly their sizes are not yet a model: a host that answered a resume with the file's
// start leaves other bytes of the right length. The download opens the model once, with the real
// runtime, before it calls it available.
TEST_F(ParakeetDownloads, TheDownloadedModelIsOpenedBeforeItIsAvailable) {
  namespace tiny = app_lib::test_support::parakeet_tiny;
  const fs::path graphs = base / "graphs";
  ASSERT_TRUE(brisel_core::test_support::write_parakeet_graphs({tiny::graphs(graphs)}));
  brisel_core::test_support::write_parakeet_vocab(graphs, tiny::kVocabulary);
  spec = tiny::spec_of(kDownloadedModel, graphs, QuantizationType::Int8);
  // The whole spec was just replaced, so the host's address has to be put in again.
  spec.base_url = host.base_url();
  host.files.clear();
  for (const auto& a : spec.artifacts) host.files[a.name] = read_file(graphs / a.name);
  const std::string encoder = spec.artifacts[0].name;
  // A copy of the real graph, kept to be served in the second half of the test.
  const std::string graph = host.files[encoder];
  // Wrong bytes of exactly the right length: every size check passes, and only opening the graph
  // can reveal the damage.
  host.files[encoder] = content_of(graph.size(), 'z');
  open_model = open_parakeet_model;
  check_graphs = brisel_core::engines::parakeet::model::check_graphs;
  make_engine();

  auto refused = download();
  ASSERT_FALSE(refused);
  // Only the beginning is compared, because the text after it comes from the runtime; the size
  // check then makes sure that some reason is given.
  const std::string load_failure = "Failed to load Parakeet model " + std::string(kDownloadedModel) + ": ORT error: ";
  EXPECT_TRUE(refused.error().message.starts_with(load_failure)) << refused.error().message;
  EXPECT_GT(refused.error().message.size(), load_failure.size()) << "the runtime's reason follows";
  // The table as the download left it, then as a later scan reads the folder.
  EXPECT_EQ(engine->load_model(kDownloadedModel), std::unexpected("Parakeet model " + std::string(kDownloadedModel) + " is corrupted and cannot be loaded"));
  // Present and expected bytes are equal, yet the model is corrupted: the scan judges the content
  // here and not the size alone.
  EXPECT_EQ(status(), ModelStatus::corrupted(total(), total()));
  EXPECT_EQ(engine->load_model(kDownloadedModel), std::unexpected("Parakeet model " + std::string(kDownloadedModel) + " is corrupted and cannot be loaded"));

  // Deleted and fetched again from a host that serves the graphs: available, and it loads.
  ASSERT_TRUE(engine->delete_model(kDownloadedModel));
  host.files[encoder] = graph;
  ASSERT_TRUE(download());
  EXPECT_EQ(status(), ModelStatus::available());
  EXPECT_TRUE(engine->load_model(kDownloadedModel));
}

// A download that wrote no byte takes away the folder it made: the model reads as missing, not as
// damaged. A folder that was there before stays.
TEST_F(ParakeetDownloads, ADownloadThatWroteNothingLeavesNoFolder) {
  host.script = [](const std::string&, const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    return true;
  };
  auto failed = download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Download failed for encoder-model.int8.onnx with status 503 Service Unavailable");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(status(), ModelStatus::missing());

  // The head is accepted and the body breaks before its first byte: an empty file, then nothing.
  host.script = [](const std::string&, const httplib::Request&, httplib::Response& res) {
    // The head promises 100 bytes and the provider fails at once, so the transfer gets as far as
    // the body but has nothing to store.
    res.set_content_provider(100, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  };
  ASSERT_FALSE(download());
  EXPECT_FALSE(fs::exists(folder));

  // This time the folder exists before the download starts. The failure is the same as in the
  // first case, so the only difference is who made the folder.
  fs::create_directories(folder);
  host.script = [](const std::string&, const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    return true;
  };
  ASSERT_FALSE(download());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace downloads_integration_test
}  // namespace
