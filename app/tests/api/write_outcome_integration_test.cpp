// The write-outcome command through the real dispatcher: which of its five roads a request takes,
// against a fake Brisel Cloud on 127.0.0.1, and the failures that stop it before anything starts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "cloud/pending.h"
#include "cloud/queue.h"
#include "database/manager.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "sync/clock.h"

namespace {
namespace write_outcome_integration_test {

using nlohmann::json;
using namespace app_lib;
using brisel_core::test_support::FakeCloud;
namespace jobs = brisel_core::cloud::jobs;

// Sends the write-outcome command for one seeded meeting and tells from the returned message which
// way the request went. Each test sets up stored results, cloud jobs, transcript lines, notes or
// settings, and then calls the command. Where work goes on in the background, the test waits for
// its closing event before it checks the stored status or the requests the fake service received.
// Claims on running cloud work are looked up by meeting id outside the fixture, so teardown waits
// until the meeting's claim is gone.
const std::string kFresh = "The outcome was written by Brisel Cloud";
const std::string kWriting = "Brisel Cloud is writing the outcome";
const std::string kAgain = "Brisel Cloud is writing the outcome again";
const std::string kNoTranscript = "There is no transcript to write an outcome from yet";
const std::string kNoModel = "No summary model is set up. Open Settings to choose one.";

class WriteOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = h.use_memory_secrets();
    clock->set_wall(std::chrono::system_clock::now());
    // The clock is registered before any command runs, so that the command measures the age of a
    // stored outcome with it. It starts at the real time and moves only when told to.
    ASSERT_TRUE(h.app().state().manage<brisel_core::sync::Clock>(clock));
    db = h.open_database();
    ASSERT_TRUE(db);
    sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'T', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00')");
  }
  void TearDown() override {
    EXPECT_TRUE(app_lib::test_support::eventually([] { return !jobs::is_in_flight("m"); })) << "cloud work outlived the test";
  }
  void sql(const std::string& statement, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *db->pool()->acquire();
    auto done = conn->execute(statement, values);
    ASSERT_TRUE(done) << done.error().display();
  }
  std::string status() {
    auto conn = *db->pool()->acquire();
    auto s = conn->fetch_optional<std::string>("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm'", {},
                                               [](const brisel_core::database::Row& r) { return r.text("v"); });
    // A missing row and a failed read both give "(none)".
    return s && *s ? **s : "(none)";
  }
  // Everything the cloud road needs: an address, a kind of token, processing set to the cloud, and
  // the token itself, which goes into the secret store and not the settings. The asserts only
  // leave this helper, so a failure here does not stop the calling test at once.
  void cloud_on() {
    auto& pool = *db->pool();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_url", service.base_url()));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_token_kind", "session"));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "process_on", "cloud"));
    ASSERT_TRUE(secrets->set("app_settings/cloud_session_token", "tok"));
  }
  void line() {
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('l1', 'm', 'We ship Friday', '00:00', 1)");
  }
  // A completed attempt stored `age` ago with `result`.
  void completed(std::string_view status_text, const std::string& result, std::chrono::seconds age) {
    // The age is taken from the fixture's clock, the one registered with the app, so 299 seconds
    // is exact.
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()) - age;
    sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m', ?, ?, ?, ?)",
        {status_text, at, at, result});
  }
  // The command's answer: its message, or ["err", text].
  json write(std::string_view meeting = "m") {
    auto reply = h.call("api_write_outcome", {{"meetingId", meeting}});
    if (!reply) return json{"err", reply.error()};
    EXPECT_TRUE(reply->contains("process_id"));
    return (*reply)["message"];
  }
  static json err(const std::string& text) { return json{"err", text}; }

  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets;
  // Only tells how old a stored outcome is: it stands still, so 299 s stay 299 s under any load.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  FakeCloud service;
};

TEST_F(WriteOutcome, AFreshCloudOutcomeStopsTheDecisionForUnder300Seconds) {
  const std::string cloud = R"({"markdown": "x", "source": "cloud"})";
  // The meeting has no lines, so a stored outcome that does not count as fresh lets the decision
  // run on to the "no transcript" error. That makes the two results easy to tell apart. 299
  // seconds is still fresh and 300 is not, the status is compared without regard to case, and the
  // result must name the cloud as its source.
  const struct {
    std::string status, result;
    int age;
    json expected;
  } cases[] = {
      {"completed", cloud, 299, kFresh},
      {"COMPLETED", cloud, 299, kFresh},
      {"completed", cloud, 300, err(kNoTranscript)},
      {"completed", R"({"markdown": "x"})", 1, err(kNoTranscript)},  // a local result is never fresh
      {"PENDING", cloud, 1, err(kNoTranscript)},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM summary_processes");
    completed(c.status, c.result, std::chrono::seconds(c.age));
    EXPECT_EQ(write(), c.expected) << c.status << " " << c.result << " " << c.age;
  }
}

TEST_F(WriteOutcome, ACloudJobAtWorkWritesTheOutcome) {
  // With a line present, the local road gets past the transcript check and stops at the missing
  // model, which is how the second case below is recognised.
  line();
  sql("INSERT INTO cloud_jobs (meeting_id, job_id, audio_path, created_at, updated_at) VALUES ('m', 'job-1', '/a.wav', "
      "'2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')");
  EXPECT_EQ(write(), kWriting) << "submitted, with processing on the device";
  sql("UPDATE cloud_jobs SET job_id = NULL");
  EXPECT_EQ(write(), err(kNoModel)) << "an upload never acknowledged: the local road";
  sql("DELETE FROM cloud_jobs");

  cloud_on();
  {
    // The claim lasts until the end of this block. While it is held, the command must report the
    // running work and not start a second job.
    auto claim = jobs::FlightGuard::begin("m");
    ASSERT_TRUE(claim);
    EXPECT_EQ(write(), kWriting) << "a job of the meeting is running";
  }
  EXPECT_EQ(status(), "(none)") << "nothing was started";
}

TEST_F(WriteOutcome, CloudOnWithLinesWritesAgainThroughTheService) {
  cloud_on();
  line();
  // The delay keeps the rewrite running long enough for the second call below to find its claim
  // still held.
  service.reply("POST", "/v1/outcomes", {.body = R"({"outcome": {"summary": "We ship Friday"}})", .delay = std::chrono::milliseconds(500)});
  EXPECT_EQ(write(), kAgain);
  EXPECT_EQ(status(), "PENDING");
  EXPECT_EQ(write(), kWriting) << "the rewrite holds the claim";
  ASSERT_TRUE(h.wait_for_event("outcome-written", std::chrono::seconds(30)));
  EXPECT_EQ(status(), "completed");
  // Two calls had been made by now, but only one request went out, so the second did not start
  // another rewrite.
  EXPECT_EQ(service.requests_to("POST", "/v1/outcomes").size(), 1u);
  EXPECT_EQ(write(), kFresh) << "the outcome the service just wrote";
}

// Cloud on, no lines, a recording of known length: a job starts (its upload is refused here, which
// ends it at once and lets the claim go).
TEST_F(WriteOutcome, CloudOnWithoutLinesButWithARecordingStartsAJob) {
  const auto folder = h.data_dir() / "m-folder";
  std::filesystem::create_directories(folder);
  {
    std::ofstream wav(folder / "audio.wav", std::ios::binary);
    // The integers are written in the machine's own byte order, which fits the little-endian WAV
    // format only on a little-endian machine.
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_bytes = 32000;  // 1 s of 16 kHz mono 16-bit silence
    wav << "RIFF";
    // The RIFF size counts everything after itself: 4 bytes for "WAVE", 24 for the format chunk, 8
    // for the data chunk's header and then the samples, 32036 in all.
    u32(36 + data_bytes);
    wav << "WAVEfmt ";
    // In order: format chunk size 16, PCM, one channel, 16000 samples a second, 32000 bytes a
    // second, 2 bytes per sample frame and 16 bits per sample.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    wav << "data";
    u32(data_bytes);
    wav << std::string(data_bytes, '\0');
  }
  sql("UPDATE meetings SET folder_path = ? WHERE id = 'm'", {folder.string()});
  cloud_on();
  service.reply("POST", "/v1/jobs", {.status = 500, .body = R"({"error": "not today"})"});
  EXPECT_EQ(write(), "Brisel Cloud is transcribing and writing the outcome");
  // The message only says that the job has started. This event marks the end of the refused
  // upload, and only then is the count below settled.
  ASSERT_TRUE(h.wait_for_event("retranscription-error", std::chrono::seconds(30)));
  EXPECT_EQ(service.uploads().size(), 1u);
}

TEST_F(WriteOutcome, WithoutLinesOrMeeting) {
  cloud_on();
  EXPECT_EQ(write(), err(kNoTranscript)) << "cloud on, no lines, no recording: the local road";
  // With the cloud on, an unknown meeting is reported as such. With processing on the device, the
  // same id gets as far as the transcript check and fails there.
  EXPECT_EQ(write("meeting-unknown"), err("Session not found"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), "process_on", "device"));
  EXPECT_EQ(write("meeting-unknown"), err(kNoTranscript));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(WriteOutcome, NotesAloneRunTheLocalPipelineAndNoModelTouchesNothing) {
  sql("INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n1', 'm', -1, 'Send the deck', "
      "'2026-07-20T10:00:00+00:00')");
  EXPECT_EQ(write(), err(kNoModel));
  EXPECT_EQ(status(), "(none)") << "the record was touched";
  // A model row is enough to start the local run. The missing key shows up only later, as a
  // failure event and not in the command's answer.
  sql("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'openai', 'gpt-4o', 'base')");
  EXPECT_EQ(write(), "Summary generation started");
  ASSERT_TRUE(h.wait_for_event("outcome-failed", std::chrono::seconds(30))) << "no key: the run ends at once";
  auto conn = *db->pool()->acquire();
  auto text = conn->fetch_one<std::string>("SELECT transcript_text AS v FROM transcript_chunks WHERE meeting_id = 'm'", {},
                                           [](const brisel_core::database::Row& r) { return r.text("v"); });
  ASSERT_TRUE(text) << text.error().display();
  // With no transcript lines the text begins at the newline before the notes heading, and the
  // note's time of -1 is written as 00:00.
  EXPECT_EQ(*text, "\nNotes typed during the meeting:\n[00:00] Send the deck");
}

}  // namespace write_outcome_integration_test
}  // namespace
