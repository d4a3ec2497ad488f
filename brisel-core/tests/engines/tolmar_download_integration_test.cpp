// The Danish model download against a fake Brisel Cloud on 127.0.0.1: the model list and its
// checks, the service's refusals, resumption from partial files, stalls, early ends, damaged files,
// cancellation, one download at a time, changed listings and the progress events.
#include "engines/tolmar/download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include "database/manager.h"
#include "engines/tolmar.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_http_server.h"
#include "support/fake_model_service.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dl = brisel_core::engines::tolmar::download;
using brisel_core::test_support::FakeModelService;
using nlohmann::json;
using Kind = dl::DownloadError::Kind;

// Runs whole downloads into a scratch folder and compares four things: the returned result, the
// events sent, the requests the service saw and the files on disk. The fixture joins a database, a
// secret store, a fake service with faults to order, and a host that records events. A run asks
// for the model list, fetches files under partial names and moves them to their final names once
// all are whole. Events and requests pile up across runs, so tests empty the events with take and
// remember request counts before the next run.
struct Event {
  std::string name;
  json payload;
};

// Keeps the events in order behind a mutex, because some tests run the download on a second thread
// while the test thread waits or reads.
class RecordingHost final : public brisel_core::host::Host {
 public:
  explicit RecordingHost(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view name, const json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    changed_.notify_all();
  }
  // Waits (up to 30 s) until a progress event with `percent` has been sent.
  bool wait_for_progress(int percent) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait too, so an event that came before this call
    // is not missed. It looks for the exact percentage among the events not yet taken, and returns
    // false when the time runs out.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.name == "model-download-progress" && e.payload["progress"] == percent; });
    });
  }
  fs::path app_data_dir() const override { return data_; }
  // Runs the work on the calling thread, so it has finished when this returns.
  void spawn_blocking(std::function<void()> work) override { work(); }

  // Hands over the recorded events and leaves the list empty, so a later run's events can be
  // counted from zero.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  fs::path data_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The same size and seed give the same bytes each time, while another seed gives other bytes of
// the same length. Tests use this to change a file's content without changing its size.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

using brisel_core::test_support::read_file;
using brisel_core::test_support::write_file;

// The progress values among `events`, in order.
std::vector<int> progress_of(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) {
    if (e.name == "model-download-progress") out.push_back(e.payload["progress"].get<int>());
  }
  return out;
}

std::size_t count_named(const std::vector<Event>& events, std::string_view name) {
  return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
}

// The wait for the next byte in runs where the service stalls on purpose: short, yet long enough
// that a loaded machine never stalls by itself.
constexpr std::chrono::milliseconds kStallLimit{2000};

// The order matters. Downloads go through the files in this order, so tests can tell which ones
// are whole when a later one fails, and SetUp pairs its sizes with these names by position.
const std::vector<std::string> kNames = {"encoder.onnx",   "encoder.onnx.data", "decoder.int8.onnx",     "mel_filters.npy",
                                         "tokenizer.json", "config.json",       "generation_config.json"};

// Signs a fresh profile in to the fake service before each test. The scratch folder is declared
// first because the host and the model folder are built from its path, and so it is also destroyed
// last.
class TolmarDownload : public ::testing::Test {
 protected:
  brisel_core::test_support::ScratchDir dir;
  std::shared_ptr<brisel_core::database::DatabaseManager> manager;
  FakeModelService service;
  RecordingHost host{dir.path() / "data"};
  brisel_core::cloud::Context context;
  // A token that no test cancels, for runs that are meant to end by themselves.
  brisel_core::sync::CancelToken never;
  fs::path folder = dir.path() / "data" / "models" / "tolmar" / "tolmar-v5-tiny";

  void SetUp() override {
    auto opened = brisel_core::database::DatabaseManager::open_in_folder(dir.path() / "db");
    ASSERT_TRUE(opened) << opened.error().display();
    manager = *opened;
    context = {manager->pool(), std::make_shared<brisel_core::secrets::MemorySecretStore>()};
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", service.base_url()));
    ASSERT_TRUE(context.secrets->set("app_settings/cloud_session_token", "tok"));
    // 1,000 bytes in all, so each ten bytes are a percent.
    const std::size_t sizes[] = {400, 300, 100, 50, 50, 50, 50};
    // The index serves as the seed, so the four files of 50 bytes differ in content and a mix-up
    // between them would show.
    for (std::size_t i = 0; i < kNames.size(); ++i) service.set_file(kNames[i], bytes_of(sizes[i], static_cast<unsigned>(i)));
  }
  void TearDown() override {
    // This also runs when SetUp stopped early, in which case the manager may still be null.
    if (manager) manager->cleanup();
  }

  // Runs one download on the test's thread. The time limit goes into a copy of the context, so a
  // short limit for one run does not reach the next.
  std::expected<void, dl::DownloadError> download(std::chrono::milliseconds no_data = std::chrono::seconds(60)) {
    auto limited = context;
    limited.limits.no_data = no_data;
    return dl::download(host, limited, never);
  }

  // Compares with what the service holds now, so a test that replaces a file checks against the
  // new bytes. No partial name may be left over.
  void expect_installed() {
    for (const auto& name : kNames) {
      EXPECT_EQ(read_file(folder / name), service.file(name)) << name;
      EXPECT_FALSE(fs::exists(folder / (name + ".part"))) << name;
    }
  }

  // The one error event of a failed run, checked against what the run returned.
  void expect_error_event(const dl::DownloadError& error, const std::vector<Event>& events) {
    // There must be exactly one such event, or the search below would have nothing to dereference.
    ASSERT_EQ(count_named(events, "tolmar-model-download-error"), 1u);
    EXPECT_EQ(count_named(events, "tolmar-model-download-complete"), 0u);
    const auto& e = *std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "tolmar-model-download-error"; });
    // JSON objects keep their keys sorted, so the dumped texts can be compared whatever order the
    // fields were added in.
    EXPECT_EQ(e.payload.dump(), json({{"code", error.code()}, {"error", error.message()}, {"modelName", "tolmar-v5-tiny"}}).dump());
  }
};

TEST_F(TolmarDownload, FetchesEveryFileThenNothingWhileTheListingStaysTheSame) {
  // Another order, a file this version does not need, and a digest in upper case.
  json listing = service.listing();
  std::reverse(listing["files"].begin(), listing["files"].end());
  listing["files"].push_back({{"name", "readme.txt"}, {"bytes", 3}, {"sha256", std::string(64, '0')}});
  // The digest of one file is rewritten in upper case, so comparing digests must not depend on the
  // case of the hexadecimal digits.
  for (auto& f : listing["files"]) {
    if (f["name"] != "config.json") continue;
    std::string upper = f["sha256"];
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    f["sha256"] = upper;
  }
  service.script_manifest(std::pair{200, listing.dump()});

  ASSERT_TRUE(download());
  expect_installed();
  auto events = host.take();
  const auto progress = progress_of(events);
  // The check at size - 2 below needs enough values to index.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(events.front().payload.dump(), R"({"modelName":"tolmar-v5-tiny","progress":0,"provider":"tolmar"})");
  // Looks for a neighbouring pair in which the earlier value is greater or equal. Finding none
  // means the values rise strictly.
  EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()) == progress.end()) << "each value once, rising";
  // All 1,000 bytes would make 100 %, but the value is held at 99 until the run ends, and 100
  // follows as the last one.
  EXPECT_EQ(progress[progress.size() - 2], 99) << "the last byte of 1,000 reports 99";
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(count_named(events, "tolmar-model-download-complete"), 1u);
  EXPECT_EQ(events.back().name, "tolmar-model-download-complete");
  EXPECT_EQ(events.back().payload.dump(), R"({"modelName":"tolmar-v5-tiny"})");
  // Seven requests for seven needed files: the extra readme.txt in the list was not asked for.
  EXPECT_EQ(service.file_requests().size(), 7u);
  EXPECT_FALSE(fs::exists(folder / "readme.txt"));
  EXPECT_FALSE(dl::RUNNING.load());

  // Installed: one model-list request, no file fetched, each file counted as it is found.
  const auto asked = service.requests().size();
  ASSERT_TRUE(download());
  EXPECT_EQ(service.requests().size(), asked + 1);
  // The sizes add up in the order of kNames: 400, 700, 800, 850, 900, 950 and 1,000 bytes give 40,
  // 70, 80, 85, 90, 95 and then 99 in place of 100.
  EXPECT_EQ(progress_of(host.take()), (std::vector<int>{0, 40, 70, 80, 85, 90, 95, 99, 100}));
}


TEST_F(TolmarDownload, ModelListsAndRefusalsFailBeforeAnyFolderOrFile) {
  const std::string signin = "Sign in to Brisel Cloud to download the Danish model.";
  // Changes a copy of the valid list and returns it as text, so each case is wrong in one respect
  // and the service's own list stays as it was.
  auto edited = [&](const std::function<void(json&)>& edit) {
    json listing = service.listing();
    edit(listing);
    return listing.dump();
  };
  auto entry = [](json& listing, const std::string& name) -> json& {
    for (auto& f : listing["files"]) {
      if (f["name"] == name) return f;
    }
    // A wrong name in a case stops the test here, so that the unchanged list is not sent by
    // mistake.
    throw std::logic_error(name);
  };
  struct Case {
    std::string what;
    int status;
    std::string body;
    Kind kind;
    std::string message;
    std::string code;
  };
  // The doubled field is written as raw text because a JSON object in memory cannot hold a key
  // twice. Among the 403 answers, account_required counts as a missing sign-in, any other text
  // from the service is passed on to the user, and an empty text gets a standard sentence. The
  // bodies of the 500 and 503 answers do not reach the message.
  const Case cases[] = {
      {"another model", 200, edited([](json& l) { l["model"] = "tolmar-v6-base"; }), Kind::Failed,
       "The service offers tolmar-v6-base, which this version does not use.", "failed"},
      {"no tokenizer", 200,
       edited([](json& l) {
         auto& files = l["files"];
         files.erase(std::remove_if(files.begin(), files.end(), [](const json& f) { return f["name"] == "tokenizer.json"; }), files.end());
       }),
       Kind::Failed, "The service's model list lacks tokenizer.json.", "failed"},
      {"0 bytes", 200, edited([&](json& l) { entry(l, "config.json")["bytes"] = 0; }), Kind::Failed,
       "The service's model list is wrong for config.json.", "failed"},
      {"63-character digest", 200, edited([&](json& l) { entry(l, "config.json")["sha256"] = std::string(63, 'a'); }), Kind::Failed,
       "The service's model list is wrong for config.json.", "failed"},
      {"size as text", 200, edited([&](json& l) { entry(l, "config.json")["bytes"] = "50"; }), Kind::Failed,
       "The service sent a model list this version does not understand.", "failed"},
      {"no sha256", 200, edited([&](json& l) { entry(l, "config.json").erase("sha256"); }), Kind::Failed,
       "The service sent a model list this version does not understand.", "failed"},
      {"a field twice", 200, R"({"model":"tolmar-v5-tiny","model":"tolmar-v5-tiny","files":[]})", Kind::Failed,
       "The service sent a model list this version does not understand.", "failed"},
      {"trailing text", 200, service.listing().dump() + " x", Kind::Failed, "The service sent a model list this version does not understand.",
       "failed"},
      {"401", 401, "", Kind::SignIn, signin, "sign_in"},
      {"403 account required", 403, R"({"code":"account_required","error":"Make an account"})", Kind::SignIn, signin, "sign_in"},
      {"403 with a text", 403, R"({"code":"plan","error":"Your plan does not include the Danish model."})", Kind::NotAllowed,
       "Your plan does not include the Danish model.", "not_allowed"},
      {"403 without a text", 403, R"({"error":""})", Kind::NotAllowed, "Your Brisel Cloud account may not download the Danish model.",
       "not_allowed"},
      {"404", 404, "", Kind::NotOffered, "The Danish model is not offered by this service.", "not_offered"},
      {"503", 503, "<html>busy</html>", Kind::Failed, "The Danish model is not ready on the server yet. Try again later.", "failed"},
      {"500", 500, R"({"error":"boom"})", Kind::Failed, "The service answered 500 when asked for the Danish model.", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.script_manifest(std::pair{c.status, c.body});
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().code(), c.code);
    const auto events = host.take();
    // The error is the single event: not even progress 0 is sent before the list has been
    // accepted.
    EXPECT_EQ(events.size(), 1u) << "no progress before the list is accepted";
    expect_error_event(result.error(), events);
    // The models folder must not exist either, so a refused list leaves no trace on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "models"));
  }
  // Checked once after all cases: none of them got as far as asking for a file.
  EXPECT_TRUE(service.file_requests().empty());
}

TEST_F(TolmarDownload, AFileRefusedEndsTheRunAndKeepsTheFilesBeforeIt) {
  const struct {
    int status;
    std::string body;
    Kind kind;
  } cases[] = {{401, "", Kind::SignIn}, {403, R"({"code":"account_required"})", Kind::SignIn}, {404, "", Kind::NotOffered}, {500, "", Kind::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // This is the fourth file, so three files are fetched before the refusal. In the later cases
    // those three already wait whole.
    service.fault("mel_filters.npy", {.status = c.status, .body = c.body});
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    expect_error_event(result.error(), host.take());
    // The files before it wait whole under their partial names; none moves in before all arrived.
    EXPECT_EQ(read_file(folder / "decoder.int8.onnx.part"), service.file("decoder.int8.onnx"));
    EXPECT_FALSE(fs::exists(folder / "decoder.int8.onnx"));
    EXPECT_FALSE(fs::exists(folder / "mel_filters.npy"));
  }
  service.clear_faults();
  const auto before = service.file_requests().size();
  ASSERT_TRUE(download());
  expect_installed();
  // Three of the seven files were waiting whole, which leaves the refused file and the three after
  // it: 4 requests.
  EXPECT_EQ(service.file_requests().size(), before + 4) << "the waiting files move in without a request";
}

// The service may hand the files out from signed storage on another host: the download follows
// its 302 there, and the storage never sees the session token.
TEST_F(TolmarDownload, FilesHandedOutFromStorageElsewhereInstallWithoutTheTokenThere) {
  // The mutex is needed because the server's handlers run on other threads. Both variables are
  // declared before the servers that use them, so they outlive the handlers, and the storage comes
  // before the cloud server, whose handler asks for its address.
  std::mutex mutex;
  std::vector<std::string> storage_saw;  // path and Authorization of each request
  brisel_core::test_support::FakeHttpServer storage(
      [&](httplib::Server& s) {
        s.Get("/signed/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mutex);
            // The brackets make a missing header visible: such an entry ends in an empty pair.
            storage_saw.push_back(req.path + " [" + req.get_header_value("Authorization") + "]");
          }
          res.set_content(service.file(req.matches[1]), "application/octet-stream");
        });
      },
      "127.0.0.2");
  brisel_core::test_support::FakeHttpServer cloud([&](httplib::Server& s) {
    s.Get("/v1/models/tolmar", [&](const httplib::Request& req, httplib::Response& res) {
      // The list needs the token, so a finished download proves that the token was sent to the
      // cloud server and was missing only at the storage.
      if (req.get_header_value("Authorization") != "Bearer tok") res.status = 401;
      res.set_content(service.listing().dump(), "application/json");
    });
    s.Get("/v1/models/tolmar/files/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // The cloud server never sends file bytes itself. It answers with a redirect to the other
      // host, which has a different address and not just another port.
      res.set_header("Location", storage.url("/signed/" + req.matches[1].str()));
    });
  });
  // Replaces the address set in SetUp. From here on the fake service only supplies the list and
  // the bytes to the two servers above.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", cloud.base_url()));

  auto done = download();
  ASSERT_TRUE(done) << done.error().message();
  expect_installed();
  std::lock_guard lock(mutex);
  // One request per file reached the storage, so the loop below has seen all of them.
  ASSERT_EQ(storage_saw.size(), kNames.size());
  for (const auto& seen : storage_saw) EXPECT_TRUE(seen.ends_with(" []")) << seen;
}

TEST_F(TolmarDownload, WithoutServiceOrSignInNothingIsAsked) {
  ASSERT_TRUE(context.secrets->remove("app_settings/cloud_session_token"));
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), dl::DownloadError::sign_in());
  expect_error_event(result.error(), host.take());

  // An address of blanks counts as none. The token is still missing here, so getting this message
  // and not the sign-in one shows that the address is checked first.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", " "));
  result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), dl::failed("Brisel Cloud is not set up in this build, so the Danish model cannot be downloaded."));
  expect_error_event(result.error(), host.take());
  // Neither run contacted the service, not even for the model list.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "models"));
}

// A 1,000-byte partial file of a 5,000-byte file: asked from byte 1,000 on; a 206 answer appends to
// it and the report after the answer counts its bytes, a 200 answer starts it over and counts none.
// The service then stalls, so what the answer alone did stays visible.
TEST_F(TolmarDownload, APartialFileIsContinuedOnlyWhenTheServiceHonoursTheRange) {
  // The new size replaces 400 of the usual 1,000 bytes: 5,000 + 600 = 5,600. The 1,000 bytes at
  // hand are 17.86 % of that, reported as 17.
  service.set_file("encoder.onnx", bytes_of(5000, 99));  // 5,600 bytes in all: 1,000 are 17 %
  const std::string content = service.file("encoder.onnx");
  const struct {
    bool honoured;
    std::string partial;
    std::vector<int> reported;
    std::uintmax_t left;
  } cases[] = {{true, content.substr(0, 1000), {0, 17}, 1000}, {false, std::string(1000, 'x'), {0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.honoured ? "206" : "200");
    // Each case starts without a model folder, so nothing from the case before can be resumed.
    fs::remove_all(folder);
    write_file(folder / "encoder.onnx.part", c.partial);
    const auto before = service.file_requests().size();
    // Stalling after 0 bytes means the answer's status arrives but none of its body, so the file
    // changes only through how that status is handled.
    service.fault("encoder.onnx", {.ignore_range = !c.honoured, .stall_after = 0});
    auto result = download(kStallLimit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "The download stalled. Try again; it continues where it stopped.");
    ASSERT_EQ(service.file_requests().size(), before + 1);
    EXPECT_EQ(service.file_requests().back().range, "bytes=1000-");
    auto events = host.take();
    EXPECT_EQ(progress_of(events), c.reported);
    // After a 206 the 1,000 bytes are still there. After a 200 the file has been emptied, because
    // the whole content would follow from byte 0.
    EXPECT_EQ(fs::file_size(folder / "encoder.onnx.part"), c.left);

    service.clear_faults();
    if (!c.honoured) service.fault("encoder.onnx", {.ignore_range = true});
    ASSERT_TRUE(download());
    // The first request of the second run follows from the size left above: 1,000 bytes ask for
    // the rest, while an empty partial file asks for the whole file without a range.
    EXPECT_EQ(service.file_requests()[before + 1].range, c.honoured ? std::optional<std::string>("bytes=1000-") : std::nullopt);
    expect_installed();
    service.clear_faults();
    host.take();
  }
}

TEST_F(TolmarDownload, PartialFilesOfNoneOrTooManyOrAllBytes) {
  const std::string content = service.file("encoder.onnx");
  const struct {
    std::string what;
    std::string partial;
    std::size_t fetched;  // requests for encoder.onnx
  } cases[] = {{"empty", "", 1}, {"too long", content + "extra", 1}, {"complete", content, 0}};
  // An empty partial file has nothing to continue and one that is too long cannot be the start of
  // the file, so both are fetched whole. A complete one is taken without a request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    write_file(folder / "encoder.onnx.part", c.partial);
    const auto before = service.file_requests();
    ASSERT_TRUE(download());
    expect_installed();
    const auto after = service.file_requests();
    std::vector<FakeModelService::Request> encoder;
    // Skips the requests of earlier runs and keeps those for this one file. Comparing the end of
    // the path leaves out encoder.onnx.data.
    std::copy_if(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), std::back_inserter(encoder),
                 [](const auto& r) { return r.path.ends_with("/encoder.onnx"); });
    ASSERT_EQ(encoder.size(), c.fetched);
    if (c.fetched) {
      // No range at all was sent, not one that starts at byte 0.
      EXPECT_EQ(encoder[0].range, std::nullopt);
    }
    host.take();
  }
}

TEST_F(TolmarDownload, AStallOrAnEarlyEndKeepsThePartialFileForTheNextRun) {
  const struct {
    std::string what;
    FakeModelService::Fault fault;
    std::string message;
  } cases[] = {
      {"stall", {.stall_after = 120}, "The download stalled. Try again; it continues where it stopped."},
      {"early end", {.end_after = 120}, "The connection closed before the whole file arrived. Try again; it continues where it stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    // The second file breaks off after 120 of its 300 bytes, so the first is already whole and the
    // rest have not been started.
    service.fault("encoder.onnx.data", c.fault);
    auto result = download(kStallLimit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), dl::failed(c.message));
    expect_error_event(result.error(), host.take());
    EXPECT_EQ(read_file(folder / "encoder.onnx.data.part"), service.file("encoder.onnx.data").substr(0, 120));
    EXPECT_EQ(read_file(folder / "encoder.onnx.part"), service.file("encoder.onnx")) << "the file before it waits whole";

    service.clear_faults();
    ASSERT_TRUE(download());
    const auto requests = service.file_requests();
    // Searches from the back because the failed run asked for the same file, and the latest
    // request is the one meant here.
    const auto resumed = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.path.ends_with("/encoder.onnx.data"); });
    // Byte positions count from 0, so with bytes 0 to 119 on disk the next one needed is 120.
    EXPECT_EQ(resumed->range, "bytes=120-");
    expect_installed();
    host.take();
  }
}

TEST_F(TolmarDownload, ADamagedFileIsRemovedAndNamed) {
  // The list is taken before the file is replaced, so it still carries the digest of the old
  // bytes. As the size is the same, only the digest can reveal the difference.
  const std::string listing = service.listing().dump();
  service.set_file("tokenizer.json", bytes_of(50, 1234));  // same size, other bytes
  service.script_manifest(std::pair{200, listing});
  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), dl::failed("tokenizer.json arrived damaged. Try again."));
  expect_error_event(result.error(), host.take());
  // A damaged file has its full length, so there is nothing to continue, and it has to be removed
  // for the next run to fetch it again.
  EXPECT_FALSE(fs::exists(folder / "tokenizer.json.part"));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.json"));
  // The file before it passed its own check and stays waiting for the next run.
  EXPECT_TRUE(fs::exists(folder / "mel_filters.npy.part"));
}

TEST_F(TolmarDownload, AChangedListingFetchesExactlyTheChangedFiles) {
  ASSERT_TRUE(download());
  // Lists the names of the files requested after the first `before` requests, in order, taking the
  // part of each path after the last slash.
  auto fetched_since = [&](std::size_t before) {
    std::vector<std::string> names;
    const auto all = service.file_requests();
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) names.push_back(it->path.substr(it->path.rfind('/') + 1));
    return names;
  };
  // The cases build on one another: the folder is not cleared between them, so each starts from
  // the model the one before left installed.
  const struct {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> fetched;
  } cases[] = {
      {"a new size", [&] { service.set_file("config.json", bytes_of(70, 7)); }, {"config.json"}},
      {"the same size, a new digest", [&] { service.set_file("tokenizer.json", bytes_of(50, 8)); }, {"tokenizer.json"}},
      // Without the record of digests a file of the listed size is taken as it is.
      {"no record, other bytes",
       [&] {
         // Without the record there is no digest to compare with the list, so the size alone
         // decides. The new bytes have the same size, and nothing is fetched.
         fs::remove(folder / std::string(dl::kDigestRecord));
         service.set_file("mel_filters.npy", bytes_of(50, 9));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto before = service.file_requests().size();
    ASSERT_TRUE(download());
    EXPECT_EQ(fetched_since(before), c.fetched);
    host.take();
  }
  EXPECT_EQ(read_file(folder / "tokenizer.json"), service.file("tokenizer.json"));
  EXPECT_EQ(read_file(folder / "config.json"), service.file("config.json"));
  // The old bytes are still on disk, which confirms that the last case really left the file alone.
  EXPECT_NE(read_file(folder / "mel_filters.npy"), service.file("mel_filters.npy"));
}

// An update that fails on its way leaves the installed model as it was: every new file waits
// whole under its partial name, and the files move over the old ones only once all have arrived.
TEST_F(TolmarDownload, AnUpdateThatFailsLeavesTheInstalledModelWhole) {
  ASSERT_TRUE(download());
  std::map<std::string, std::string> installed;
  // The bytes are read from disk and kept, because the service's own copies change below and could
  // no longer serve for comparison.
  for (const auto& name : kNames) installed[name] = read_file(folder / name);
  host.take();

  service.set_file("tokenizer.json", bytes_of(50, 21));  // the same size, a new digest
  service.set_file("config.json", bytes_of(70, 22));     // a new size
  // tokenizer.json comes before config.json, so its new version has arrived whole when the run
  // fails.
  service.fault("config.json", {.status = 503});
  auto failed = download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dl::failed("The Danish model is not ready on the server yet. Try again later."));
  // Even tokenizer.json still has its old content under its final name, although its replacement
  // is complete.
  for (const auto& name : kNames) EXPECT_EQ(read_file(folder / name), installed[name]) << name;
  EXPECT_TRUE(brisel_core::engines::tolmar::status(dir.path() / "data" / "models", "tolmar-v5-tiny").installed);
  EXPECT_EQ(read_file(folder / "tokenizer.json.part"), service.file("tokenizer.json")) << "the new file waits, whole";
  host.take();

  service.clear_faults();
  const auto before = service.file_requests().size();
  ASSERT_TRUE(download());
  expect_installed();
  // The new tokenizer.json moves in from its partial name and the other five files are unchanged,
  // which leaves one request.
  ASSERT_EQ(service.file_requests().size(), before + 1) << "only the file that failed is fetched again";
  EXPECT_NE(service.file_requests().back().path.find("config.json"), std::string::npos);
}

TEST_F(TolmarDownload, CancellingMidBodyKeepsThePartialFileAndSendsNoError) {
  // The service sends 100 of the 1,000 bytes in the list, which is 10 %, and then keeps the
  // connection open.
  service.fault("encoder.onnx", {.hold_after = 100});
  brisel_core::sync::CancelToken cancel;
  // The download blocks until it ends, so it runs on a second thread while this one cancels it.
  auto running = std::async(std::launch::async, [&] { return dl::download(host, context, cancel); });
  ASSERT_TRUE(service.wait_until_held());
  // That the service has sent the bytes does not mean they have been received. Without this wait
  // the cancellation could come before they are written, and the size check below would vary from
  // run to run.
  ASSERT_TRUE(host.wait_for_progress(10)) << "the 100 bytes sent before the hold have arrived";
  cancel.cancel();
  auto result = running.get();
  // The service is let go only after the run has returned, so the run ended through the token and
  // not because more data came.
  service.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_EQ(result.error().message(), "Cancelled");
  EXPECT_EQ(result.error().code(), "cancelled");
  const auto events = host.take();
  // A cancelled run reports through its return value alone and sends neither an error nor a
  // completion event.
  EXPECT_EQ(count_named(events, "tolmar-model-download-error"), 0u);
  EXPECT_EQ(count_named(events, "tolmar-model-download-complete"), 0u);
  EXPECT_EQ(read_file(folder / "encoder.onnx.part"), service.file("encoder.onnx").substr(0, 100));
  EXPECT_FALSE(dl::RUNNING.load());
}

TEST_F(TolmarDownload, OneDownloadAtATime) {
  service.fault("encoder.onnx", {.hold_after = 100});
  brisel_core::sync::CancelToken cancel;
  auto first = std::async(std::launch::async, [&] { return dl::download(host, context, cancel); });
  ASSERT_TRUE(service.wait_until_held());
  // The first run's report of the bytes before the hold may come after the hold itself.
  ASSERT_TRUE(host.wait_for_progress(10));
  // Taking the events here empties the list, so whatever shows up afterwards would come from the
  // second run.
  const auto events = host.take().size();
  const auto asked = service.requests().size();
  auto second = download();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), dl::failed("The Danish model is already downloading."));
  // Unlike other failures, this refusal sends no event, and the next check shows that it asks the
  // service nothing.
  EXPECT_TRUE(host.take().empty()) << events << " events before";
  EXPECT_EQ(service.requests().size(), asked);
  // The refused second run must not clear the flag, which still belongs to the first.
  EXPECT_TRUE(dl::RUNNING.load());

  cancel.cancel();
  EXPECT_EQ(first.get().error().kind(), Kind::Cancelled);
  service.release();
  service.clear_faults();
  // With the first run ended, a new one is accepted and completes the model, so a cancelled run
  // gives up its claim.
  ASSERT_TRUE(download());
  expect_installed();
}

}  // namespace
