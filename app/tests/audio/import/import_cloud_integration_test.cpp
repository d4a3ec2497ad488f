// A recording imported while meetings are processed in the cloud: one job against a fake Brisel
// Cloud on 127.0.0.1, polled on a manual clock, with the speakers step played by a stub and a real
// database and outcome store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "audio/import/import.h"
#include "audio/import/import_cloud.h"
#include "audio/import/import_run.h"
#include "audio/import/import_task.h"
#include "audio/hanging_cloud.h"
#include "database/manager.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "sync/clock.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
using brisel_core::test_support::FakeCloud;
using nlohmann::json;

// The service's part of the bar is the 50 points from 30 up: 50 of 100 seconds gives 30 + 25 = 55.
// Fractions are cut, not rounded, so 99.9 of 100 makes 79.95 and shows 79. A position past the
// end, like 250 of 100, stays at 80, and NaN counts as nothing transcribed.
TEST(CloudImportPercentage, RunsFrom30To80ByTheShareTranscribed) {
  const struct {
    double until, duration;
    std::uint32_t expected;
  } cases[] = {
      {0, 100, 30}, {50, 100, 55}, {99.9, 100, 79}, {100, 100, 80}, {250, 100, 80},
      {-5, 100, 30},                // a negative share counts as none
      {40, 0, 30}, {40, -1, 30},    // no duration known: stays at 30
      {std::nan(""), 100, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_import_percentage(c.until, c.duration), c.expected) << c.until << " / " << c.duration;
}

// Most cases script the service's answers, then drive run_import through import(), which moves the
// manual clock one poll at a time. Only the waits between polls run on that clock; the HTTP
// requests, the files and the database are real.
class CloudImport : public ::testing::Test {
 protected:
  // import() calls run_import directly, without start_import, so nothing else resets the slot for
  // it. An ASSERT that fails in here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    // What a run's claim of the import slot does: an earlier case's cancel is not this import's.
    import_slot(h_.app()).cancelled = false;
    import_slot(h_.app()).cancel.renew();
    secrets_ = h_.use_memory_secrets();
    db_ = h_.open_database();
    ASSERT_TRUE(db_);
    auto& pool = *db_->pool();
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_url", service_.base_url()));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "cloud_token_kind", "session"));
    ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool, "process_on", "cloud"));
    ASSERT_TRUE(secrets_->set("app_settings/cloud_session_token", "tok"));
    // The words only have to make a real recording with a real length. The transcript a test sees
    // comes from its scripted result, not from this speech.
    speech_ = dir_.path() / "talk.wav";
    auto spoken = brisel_core::test_support::espeak_to_wav("Welcome everyone. The budget is approved.", speech_);
    ASSERT_TRUE(spoken) << spoken.error();

    env_.recordings_folder = dir_.path() / "recordings";
    env_.clock = clock_;
    // The stub keeps what the import hands over and answers with empty counts, so no speaker rows
    // are written. It captures the fixture, which is fine because env_ is a member and goes away
    // with it.
    env_.apply_speakers = [this](brisel_core::database::Pool&, std::string_view meeting_id,
                                 const std::vector<brisel_core::cloud::speakers::SpeakerLine>& lines,
                                 const std::vector<brisel_core::cloud::CloudSpeaker>& speakers, bool remember)
        -> std::expected<brisel_core::cloud::speakers::ApplyCounts, std::string> {
      speakers_calls_.push_back({std::string(meeting_id), lines.size(), speakers.size(), remember});
      return brisel_core::cloud::speakers::ApplyCounts{};
    };
    // Scripted for every case, so a test tells whether the job was deleted by counting the DELETE
    // requests, not by an error.
    service_.reply("DELETE", "/v1/jobs/job-1", {.status = 204});
  }
  void TearDown() override {
    import_slot(h_.app()).cancelled = false;
    import_slot(h_.app()).cancel.renew();
  }

  // Runs the import on a thread of its own; `poll` is called before each status answer with the
  // poll's number (from 1) and scripts it.
  std::expected<ImportResult, std::string> import(const std::optional<std::string>& language, const std::function<void(int)>& poll,
                                                  int polls) {
    // Stays in place only if the thread never assigns a result, so a test would print "not run"
    // rather than an empty error.
    std::expected<ImportResult, std::string> result = std::unexpected(std::string("not run"));
    // The thread writes `result` and reads the arguments by reference; the join below must come
    // before the return.
    std::thread runner([&] { result = run_import(h_.app(), env_, speech_, "Budget", language, "large-v3", "parakeet", std::nullopt); });
    // `polls` has to match the number of waits the import makes. With too few, nobody moves the
    // clock again and the join never returns; with too many, the loop waits a minute for a waiter
    // that does not come, then breaks off and joins.
    for (int i = 1; i <= polls; ++i) {
      if (!clock_->await_waiters(1, std::chrono::seconds(60))) break;
      // The answer is scripted while the import still sleeps on the clock. After the advance it
      // could ask at once and get the previous poll's answer.
      poll(i);
      clock_->advance(std::chrono::seconds(3));
    }
    runner.join();
    return result;
  }
  void status(const std::string& state, double until) {
    service_.reply("GET", "/v1/jobs/job-1", {.body = json{{"status", state}, {"transcribedUntil", until}}.dump()});
  }
  // The query must name its single integer column `v`. A failed query or a missing row gives -1,
  // so neither can pass for a count of 0.
  std::int64_t count(const std::string& sql) {
    auto conn = db_->pool()->acquire();
    auto n = (*conn)->fetch_optional<std::int64_t>(sql, {}, [](const brisel_core::database::Row& r) { return r.integer("v"); });
    return n && *n ? **n : -1;
  }
  // Number and message are joined into one string, so a single comparison checks the values, the
  // texts and their order.
  std::vector<std::string> progress() {
    std::vector<std::string> seen;
    for (const auto& e : h_.events()) {
      if (e.name == "import-progress") seen.push_back(std::to_string(e.payload["progress_percentage"].get<int>()) + " " + e.payload["message"].get<std::string>());
    }
    return seen;
  }
  // Samples divided by rate, or 0 when the file cannot be read, which the caller's check for more
  // than one second catches.
  double probed_duration() {
    auto audio = brisel_core::test_support::read_wav(speech_);
    return audio ? static_cast<double>(audio->samples.size()) / audio->rate : 0.0;
  }

  // Holds counts and an owned copy of the id, since the stub gets the lines by reference and the
  // id as a view.
  struct SpeakersCall {
    std::string meeting_id;
    std::size_t lines, speakers;
    bool remember;
  };
  // Declared first, so it is destroyed last, after the service, the clock and the environment that
  // the tests use with it.
  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  brisel_core::test_support::ScratchDir dir_;
  FakeCloud service_;
  // Shared with env_.clock: the import waits on the same clock that import() advances.
  std::shared_ptr<brisel_core::sync::ManualClock> clock_ = std::make_shared<brisel_core::sync::ManualClock>();
  ImportEnv env_;
  fs::path speech_;
  std::vector<SpeakersCall> speakers_calls_;
};

TEST_F(CloudImport, TheJobsResultBecomesTheMeetingWithItsSpeakersAndOutcome) {
  const double d = probed_duration();
  // The halfway status below is computed from this length, so a failed read must stop the test
  // here.
  ASSERT_GT(d, 1.0);
  // Scripted before the import starts, because the job's result is asked for as soon as a poll
  // answers "done". The middle line holds only spaces, to show that such a line does not become a
  // segment.
  service_.reply("GET", "/v1/jobs/job-1/result",
                 {.body = R"({"transcript":[{"start":0,"end":1.5,"text":"Welcome everyone.","speaker":"s1"},)"
                          R"({"start":1.5,"end":1.8,"text":"  ","speaker":"s1"},)"
                          R"({"start":2,"end":3.5,"text":"The budget is approved.","speaker":"s2"}],)"
                          R"("outcome":{"summary":"The budget was approved."},)"
                          R"("speakers":[{"id":"s1","seconds":1.5},{"id":"s2","seconds":1.5}]})"});
  // Positions of 0, half and twice the length must show as 30, 55 and 80; the last one also checks
  // the cap with a position past the end. `poll` counts from 1, hence the index poll - 1.
  const std::pair<std::string, double> statuses[] = {{"transcribing", 0}, {"writing", d / 2}, {"done", 2 * d}};
  auto result = import("auto-translate", [&](int poll) { status(statuses[poll - 1].first, statuses[poll - 1].second); }, 3);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 2u);  // the blank line is dropped
  EXPECT_NEAR(result->duration_seconds, d, 1e-6);

  // 30 appears twice with different texts: once when the upload starts, once for the first poll,
  // whose position is 0. 55 is 30 plus half of 50.
  EXPECT_EQ(progress(), (std::vector<std::string>{"5 Creating meeting folder...", "10 Copying audio file...",
                                                  "30 Sending the audio to Brisel Cloud...", "30 Brisel Cloud is writing it up...",
                                                  "55 Brisel Cloud is writing it up...", "80 Brisel Cloud is writing it up...",
                                                  "85 Creating meeting...", "90 Writing transcript files...", "100 Import complete"}));
  ASSERT_EQ(speakers_calls_.size(), 1u);
  EXPECT_EQ(speakers_calls_[0].meeting_id, result->meeting_id);
  EXPECT_EQ(speakers_calls_[0].lines, 2u);  // the lines with text
  EXPECT_EQ(speakers_calls_[0].speakers, 2u);
  EXPECT_TRUE(speakers_calls_[0].remember);

  EXPECT_EQ(count("SELECT COUNT(*) AS v FROM cloud_jobs"), 0) << "the import keeps no job row";
  EXPECT_EQ(count("SELECT COUNT(*) AS v FROM transcripts WHERE meeting_id = '" + result->meeting_id + "'"), 2);
  // The scripted outcome must have been stored as a finished summary of the new meeting.
  EXPECT_EQ(count("SELECT COUNT(*) AS v FROM summary_processes WHERE meeting_id = '" + result->meeting_id + "' AND LOWER(status) = 'completed'"), 1);
  EXPECT_EQ(service_.requests_to("DELETE", "/v1/jobs/job-1").size(), 1u) << "deleted once its result was fetched";

  // No language hint for "auto-translate": the upload asks for "auto".
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Looks through all parts of the upload, so the test does not depend on which one carries the
  // options.
  bool automatic = false;
  for (const auto& part : uploads[0].parts) automatic |= part.content.find(R"("language":"auto")") != std::string::npos;
  EXPECT_TRUE(automatic);
}

// Two imports run in one case against the same service and folder, so the checks after the second
// also cover what the first left behind.
TEST_F(CloudImport, AFailedOrCancelledJobRemovesTheFolder) {
  service_.reply("GET", "/v1/jobs/job-1/result", {.body = R"({"transcript":[],"outcome":null})"});
  auto failed = import(std::nullopt, [&](int) { status("failed", 0); }, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The cloud service answered with an error: The write-up failed");
  // is_empty throws for a folder that does not exist, so this also says that the recordings folder
  // itself stays and only the meeting's folder inside it goes.
  EXPECT_TRUE(fs::is_empty(env_.recordings_folder));
  EXPECT_TRUE(service_.requests_to("DELETE", "/v1/jobs/job-1").empty()) << "a failed job is not the import's to delete";

  // A cancel during the job is seen at the next poll: the job is deleted at the service.
  auto cancelled = import(std::nullopt, [&](int poll) {
    status("transcribing", 1);
    // Raises only the flag, not the slot's cancel signal, so the import has to notice it by itself
    // while polling. The first poll passes normally, so the job is known to be running by then.
    if (poll == 2) import_slot(h_.app()).cancelled = true;
  }, 2);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");
  EXPECT_TRUE(fs::is_empty(env_.recordings_folder));
  // The failed import sent no DELETE, so this one belongs to the cancelled job.
  EXPECT_EQ(service_.requests_to("DELETE", "/v1/jobs/job-1").size(), 1u);
  EXPECT_TRUE(speakers_calls_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) AS v FROM meetings"), 0);
}

// A cancel ends the cloud branch's wait on the service at once, wherever it waits: an upload
// whose answer does not come, or a status request left hanging. The import ends cancelled, its
// slot free and its folder gone.
TEST_F(CloudImport, ACancelEndsAnUploadOrAStatusRequestThatHangs) {
  // The order matters little to the import but the service is shared: hang_at releases held
  // uploads before it scripts the hanging status, or the second pass would stop at its upload.
  for (const auto where : {test::Hang::Upload, test::Hang::Status}) {
    SCOPED_TRACE(test::hang_name(where));
    test::hang_at(service_, where);
    const ImportRequest request{speech_.string(), "Budget", std::nullopt, std::nullopt, "parakeet", std::nullopt, std::nullopt};
    // Goes through start_import, unlike import(), because the cancel command needs an import that
    // holds the slot. A future from std::async waits for its thread in its destructor, so
    // `unblock` is declared after it and destroyed before it.
    auto running = std::async(std::launch::async, [&] {
      return start_import(h_.app(), request, [&](shell::AppHandle& app, const ImportRequest& r) {
        return run_import(app, env_, r.source_path, r.title, r.language, r.model, r.provider, r.created_at);
      });
    });
    // Should the cancel not end it, the import must still end before the test does.
    struct Unblock {
      FakeCloud& service;
      brisel_core::sync::ManualClock& clock;
      std::future<std::expected<ImportResult, ImportError>>& running;
      ~Unblock() {
        // After a pass without failure the service must stay up, as the next pass uses it again.
        if (!HasFailure()) return;
        test::end_what_hangs(service, clock, [&] { return running.wait_for(std::chrono::seconds(0)) != std::future_status::ready; });
      }
    } unblock{service_, *clock_, running};
    // Cancelling earlier could hit the import before it waits on the service, and the test would
    // then pass without testing the wait.
    ASSERT_TRUE(test::reaches_the_hang(service_, *clock_, where));
    // Nothing moves the clock after this, so a cancel that was seen only at the next poll would
    // never end the import.
    auto cancelled = h_.call("cancel_import_command");
    ASSERT_TRUE(cancelled) << cancelled.error().dump();
    // The limit is real time and far below the ten minutes the status answer is delayed; the held
    // upload is not released either. An end within 20 seconds therefore comes from the cancel.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not end the wait on the service";
    auto result = running.get();
    ASSERT_FALSE(result);
    // run_import answers with a plain string; start_import turns it into an ImportError of kind
    // Failed.
    EXPECT_EQ(result.error(), ImportError(ImportFailure::Failed, "Cancelled"));
    EXPECT_FALSE(import_slot(h_.app()).in_progress.load());
    EXPECT_TRUE(fs::is_empty(env_.recordings_folder));
  }
  service_.release_uploads();
}

}  // namespace
}  // namespace app_lib::audio::import
