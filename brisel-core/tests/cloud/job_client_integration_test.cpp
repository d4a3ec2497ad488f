// The job client against a fake service on 127.0.0.1: the streamed multipart upload with its
// progress, the token check before it, the refused token, and the status, result and delete calls.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/client.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"
#include "sync/clock.h"

namespace {
namespace job_client_integration_test {

using namespace brisel_core;
using cloud::JobRequest;
using cloud::client::HttpCloudProcessor;
using cloud::client::HttpUploadTransport;
using cloud::processing::CloudError;
using test_support::FakeCloud;
using namespace std::chrono_literals;

// The GET sent ahead of an upload asks for this job. Its answer matters only for what it says
// about the token and the client, so a 404 here lets the upload go on.
const std::string kCheckPath = "/v1/jobs/00000000-0000-4000-8000-000000000000";

// Stands in for whatever reacts to a refused token, so a test can tell one notice from none or
// from two.
struct CountingGuard : cloud::client::SessionGuard {
  std::atomic<int> calls{0};
  void token_refused() override { ++calls; }
};

std::filesystem::path write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  // The pattern repeats every 251 bytes, which does not line up with blocks of a power-of-two
  // size, so a block sent twice or out of order shows up when the contents are compared. At i = 36
  // the value is 252 % 251 = 1. The stream closes on return, so the whole file is on disk before
  // an upload opens it.
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 % 251));
  return path;
}

class JobClient : public ::testing::Test {
 protected:
  std::shared_ptr<sync::ManualClock> clock = std::make_shared<sync::ManualClock>();
  std::shared_ptr<CountingGuard> guard = std::make_shared<CountingGuard>();
  FakeCloud cloud;
  test_support::ScratchDir dir;

  // The transport shares the fixture's manual clock, so progress reports that depend on time come
  // only when a test advances it. Each call builds a new processor, but all of them tell the same
  // guard.
  HttpCloudProcessor processor() {
    // Trailing slashes on the address never double the one before "v1".
    return HttpCloudProcessor(cloud.base_url() + "//", "tok", std::make_shared<HttpUploadTransport>(clock)).with_session_guard(guard);
  }
};

TEST_F(JobClient, UploadStreamsTwoPartsWithAKnownLengthAndReportsProgressFromItsOwnLoop) {
  const auto audio = write_file(dir.path() / "audio.mp4", 10'000);
  JobRequest request;
  request.language = "da";
  request.vocabulary = {"Brisel"};
  request.markers_ms = {1500};
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // Reports arrive on the submitting thread while this one counts them, so both sides take the
  // mutex.
  auto count = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  // Set before the upload starts, or the answer could arrive before the clock is advanced and end
  // the progress loop early.
  cloud.hold_uploads();
  auto p = processor();
  // Starts as an error, so the check after the join passes only if the submit stored a handle.
  std::expected<cloud::JobHandle, CloudError> handle = std::unexpected(CloudError::cancelled());
  std::thread submitting([&] {
    handle = p.submit_with_progress(audio, request, [&](std::uint64_t sent, std::uint64_t total) {
      std::lock_guard lock(mutex);
      reports.emplace_back(sent, total);
    });
  });
  // While the service holds its answer, each 500 ms of the clock gives one report.
  for (std::size_t expected = 2; expected <= 3; ++expected) {
    // The upload's loop must already be waiting on the clock. Advancing earlier would move the
    // time with nobody waiting, and the expected report might not come.
    ASSERT_TRUE(clock->await_waiters(1));
    clock->advance(500ms);
    EXPECT_TRUE(brisel_core::test_support::eventually([&] { return count() >= expected; })) << expected << " reports";
    // The count is exact because one advance must give one report, not several. The opening report
    // is the first, so the two advances bring the total to 2 and then 3.
    ASSERT_EQ(count(), expected);
  }
  cloud.release_uploads();
  submitting.join();

  ASSERT_TRUE(handle) << handle.error().display();
  EXPECT_EQ(handle->job_id, "job-1");
  // One report at the start, two from the clock and one after the service accepted the upload. The
  // vector is read without the lock from here on, as the thread has been joined.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 10'000)));
  // The total is the size of the recording alone: 10,000 bytes, without the metadata part or the
  // multipart boundaries.
  for (const auto& [sent, total] : reports) {
    EXPECT_LE(sent, total);
    EXPECT_EQ(total, 10'000u);
  }
  EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>(10'000, 10'000)));

  const auto requests = cloud.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kCheckPath) << "the token check comes first";
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  const auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.request.path, "/v1/jobs");
  EXPECT_EQ(upload.request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(upload.request.header("X-Brisel-Client"), cloud::client::client_header());
  // The body's length is worked out before sending, so it goes up with a Content-Length and not in
  // chunks.
  EXPECT_TRUE(upload.request.header("Content-Length"));
  EXPECT_FALSE(upload.request.header("Transfer-Encoding"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // boundary itself may vary, and a missing header becomes an empty string that fails the check.
  EXPECT_EQ(upload.request.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(upload.parts.size(), 2u);
  EXPECT_EQ(upload.parts[0].name, "metadata");
  EXPECT_EQ(upload.parts[0].file_name, "");
  EXPECT_EQ(upload.parts[0].content_type, "");
  // The metadata part is a plain form field holding the same text the request writes for itself,
  // so the JSON needs checking in only one place.
  EXPECT_EQ(upload.parts[0].content, request.to_json_text());
  EXPECT_EQ(upload.parts[1].name, "audio");
  // The part's file name is fixed and does not carry the local name "audio.mp4".
  EXPECT_EQ(upload.parts[1].file_name, "audio");
  EXPECT_EQ(upload.parts[1].content_type, "application/octet-stream");
  std::ifstream in(audio, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(upload.parts[1].size, 10'000u);
  EXPECT_EQ(upload.parts[1].content, bytes);
}

TEST_F(JobClient, TokenCheckStopsOnlyOnARefusedTokenOrAnOldClient) {
  const auto audio = write_file(dir.path() / "audio.mp4", 100);
  struct Case {
    int status;
    std::string body;
    std::optional<CloudError> error;
    int guard_calls;
  };
  // A 404 and even a 500 let the upload go on, since neither says anything against the token. A
  // 401 stops it and tells the guard; a 426 stops it too, but the token is still good, so the
  // guard hears nothing.
  const Case cases[] = {
      {404, R"({"error":"no such job"})", std::nullopt, 0},
      {500, "", std::nullopt, 0},
      {401, R"({"error":"expired"})", CloudError::sign_in(), 1},
      {426, R"({"minVersion":"0.5.0"})", CloudError::upgrade("0.5.0"), 0},
  };
  for (const auto& c : cases) {
    // Each case has its own service and guard, so the upload and guard counts start at zero.
    FakeCloud service;
    auto refused = std::make_shared<CountingGuard>();
    service.reply("GET", kCheckPath, {.status = c.status, .body = c.body});
    auto p = HttpCloudProcessor(service.base_url(), "tok").with_session_guard(refused);
    auto handle = p.submit(audio, {});
    // No upload at all shows that the stop came before any of the recording was sent.
    EXPECT_EQ(service.uploads().size(), c.error ? 0u : 1u) << c.status;
    if (c.error) {
      ASSERT_FALSE(handle) << c.status;
      EXPECT_EQ(handle.error(), *c.error);
    } else {
      EXPECT_TRUE(handle) << c.status << ": " << handle.error().display();
    }
    EXPECT_EQ(refused->calls, c.guard_calls) << c.status;
  }
  // The minimum version is part of the error but is kept out of the text it displays.
  EXPECT_EQ(CloudError::upgrade("0.5.0").display().find("0.5.0"), std::string::npos);
}

TEST_F(JobClient, RefusedUploadTellsTheGuardOnceAndAMissingFileFailsBeforeThePost) {
  const auto audio = write_file(dir.path() / "audio.mp4", 100);
  // Only the POST is refused. The token check before it passes, so the 401 meets the client in the
  // middle of a submit.
  cloud.reply("POST", "/v1/jobs", {.status = 401});
  auto p = processor();
  std::vector<std::uint64_t> sent;
  EXPECT_EQ(p.submit_with_progress(audio, {}, [&](std::uint64_t bytes, std::uint64_t) { sent.push_back(bytes); }).error(), CloudError::sign_in());
  EXPECT_EQ(guard->calls, 1);
  // The opening report of 0 bytes is made before the answer is known, while the report of the full
  // size belongs to an accepted upload.
  EXPECT_EQ(sent, std::vector<std::uint64_t>{0}) << "no final report for a refused upload";

  auto missing = p.submit(dir.path() / "gone.mp4", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CloudError::service("Could not read the recording: No such file or directory"));
  EXPECT_EQ(cloud.uploads().size(), 1u) << "no second POST";
  // One check for each of the two submits, so the missing file was noticed only after the second
  // check.
  EXPECT_EQ(cloud.requests_to("GET", kCheckPath).size(), 2u) << "the check ran before the file was opened";
}

TEST_F(JobClient, StatusResultAndDelete) {
  cloud.reply("GET", "/v1/jobs/j1", {.status = 200, .body = R"({"status":"writing","transcribedUntil":61.5})"});
  cloud.reply("GET", "/v1/jobs/j1/result", {.status = 200, .body = R"({"transcript":[{"start":0,"end":1,"text":"a"}],"outcome":null})"});
  cloud.reply("GET", "/v1/jobs/j2", {.status = 200, .body = "<html>"});
  cloud.reply("GET", "/v1/jobs/j3", {.status = 401});
  cloud.reply("DELETE", "/v1/jobs/j1", {.status = 204});
  cloud.reply("DELETE", "/v1/jobs/j2", {.status = 404});
  cloud.reply("DELETE", "/v1/jobs/j3", {.status = 410});
  cloud.reply("DELETE", "/v1/jobs/j4", {.status = 410, .body = R"({"error":"expired"})"});
  auto p = processor();

  auto status = p.status("j1");
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->status, cloud::JobState::Writing);
  EXPECT_EQ(status->transcribed_until, 61.5);
  // A null outcome does not make the result unreadable.
  EXPECT_EQ(p.result("j1")->transcript.size(), 1u);
  auto unreadable = p.status("j2");
  ASSERT_FALSE(unreadable);
  // An answer with status 200 whose body cannot be read is an error of its own, and only its
  // opening words are fixed here.
  EXPECT_EQ(unreadable.error().text().rfind("Unexpected answer: ", 0), 0u) << unreadable.error().text();
  EXPECT_EQ(p.status("j3").error(), CloudError::sign_in());
  EXPECT_EQ(guard->calls, 1);

  EXPECT_TRUE(p.delete_job("j1"));
  // For a delete, a 404 is success: the job is gone, which is what the caller wanted.
  EXPECT_TRUE(p.delete_job("j2")) << "a job the service no longer has";
  // A 410 is an error, unlike the 404. With no body the text falls back to the status code; for
  // "j4" the service's own "error" text is used.
  EXPECT_EQ(p.delete_job("j3").error(), CloudError::service("HTTP 410"));
  EXPECT_EQ(p.delete_job("j4").error(), CloudError::service("expired"));
}

// The kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
TEST_F(JobClient, ACancelledTokenEndsAnUploadTheServiceHolds) {
  const auto audio = write_file(dir.path() / "audio.mp4", 10'000);
  cloud.hold_uploads();
  auto p = processor();
  sync::CancelToken cancel;
  std::atomic<bool> returned{false};
  // Starts as a success, so the check for an error passes only if the submit really returned one.
  std::expected<cloud::JobHandle, CloudError> handle = cloud::JobHandle{};
  std::thread submitting([&] {
    handle = p.submit(audio, {}, &cancel);
    // Set after the result is stored, so seeing it true means that the submit is over.
    returned = true;
  });
  // The body has gone up and the answer is held: only the cancel can end the wait.
  EXPECT_TRUE(brisel_core::test_support::eventually([&] { return cloud.held_uploads() > 0; })) << "the upload never reached the service";
  ASSERT_EQ(cloud.held_uploads(), 1);
  EXPECT_FALSE(returned.load());
  cancel.cancel();
  // The outcome is taken before the uploads are released, because the release would end the wait
  // as well and hide a cancel that did nothing. Releasing and joining come before the checks, so
  // the thread is finished even when they fail.
  const bool ended = brisel_core::test_support::eventually([&] { return returned.load(); });
  cloud.release_uploads();
  submitting.join();
  EXPECT_TRUE(ended) << "the cancel did not end the held upload";
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), CloudError::cancelled());

  // A cancelled status request is the cancelled error too, never "Could not reach Brisel Cloud".
  EXPECT_EQ(p.status("j1", &cancel).error(), CloudError::cancelled());
}

// The colon is part of the match, so a longer key with the same beginning is not taken. From
// "VmRSS:   5120 kB" the number parser skips the blanks and stops before the unit, giving 5120.
// Without a matching line the answer is 0.
std::size_t status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

// The peak is the process's own since it started, so the upload is measured in a process of its own.
TEST_F(JobClient, AHundredMegabyteRecordingGoesUpWithoutBeingHeldInMemory) {
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  constexpr std::size_t kSize = 100u * 1024 * 1024;
  const auto audio = dir.path() / "large.mp4";
  {
    std::ofstream out(audio, std::ios::binary);
    // The file is written from one 1 MiB block, 100 times over, so making it does not itself raise
    // the peak by the size of the recording. The inner scope closes the file and frees the block
    // before memory is measured.
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 253);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::size_t before = status_kb("VmRSS");
  auto handle = HttpCloudProcessor(cloud.base_url(), "tok").submit(audio, {});
  ASSERT_TRUE(handle) << handle.error().display();
  // VmHWM is the highest resident size so far and does not fall again, so memory freed during the
  // upload still shows. It is read before the upload records are fetched, which keeps that step
  // out of the figure.
  const std::size_t peak = status_kb("VmHWM");
  const auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts[1].size, kSize);
  // The allowance is 25 MiB, counted in kB. Holding the recording would add 102,400 kB and go far
  // past it.
  EXPECT_LT(peak, before + 25 * 1024) << "peak resident " << peak << " kB, before " << before << " kB";
}

}  // namespace job_client_integration_test
}  // namespace
