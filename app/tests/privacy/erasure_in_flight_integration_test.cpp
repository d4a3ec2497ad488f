// An erasure while work on the meeting is still running and would write into it when it ends: a
// cloud job for the rest of the recording, a cloud re-transcription, a re-transcription and a
// transcription of the rest on this device. Each of them hears the person's name after the
// erasure's scan; none may bring it back, and the meeting's files stay in its one folder. The
// real commands on a real database and meeting folder, a fake Brisel Cloud on 127.0.0.1 and a
// scripted engine that waits inside its first segment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "audio/stored_meeting.h"
#include "cloud/queue.h"
#include "log/log.h"
#include "record_flow/cloud_process.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "shell/store.h"
#include "support/fake_cloud.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using app_lib::audio::retranscription::retranscription_slot;

enum class Work { CloudRest, CloudRetranscription, CloudOutcome, DeviceRetranscription, DeviceRest };

struct Case {
  const char* name;
  Work work;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string lower(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

class InFlightMeeting : public app_lib::audio::test::StoredMeeting {
 protected:
  void SetUp() override {
    StoredMeeting::SetUp();
    brisel_core::log::init("info");
    brisel_core::log::set_sink([this](brisel_core::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(log_mutex_);
      logged_.emplace_back(m);
    });
    auto stores = std::make_shared<app_lib::shell::Stores>(h_.data_dir());
    ASSERT_TRUE(h_.app().state().manage(stores));
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", json{{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    std::filesystem::remove_all(folder_);
    folder_ = recordings() / "Maren sync";
    fs::create_directories(folder_);
    engine_->text = "Maren joined late.";
    engine_->on_call = [this] {
      entered_ = true;
      // Inside its first segment until the erasure stops the run, or (when nothing stops it)
      // until the test has seen the erasure answer.
      (void)app_lib::test_support::eventually(
          [this] { return app_lib::audio::retranscription::retranscription_slot(h_.app()).cancelled.load() || erased_.load(); }, std::chrono::seconds(60));
    };
  }
  void TearDown() override {
    // A run that did not end as expected still ends before the test does.
    erased_ = true;
    (void)brisel_core::cloud::jobs::request_cancel("m");
    service_.stop();
    EXPECT_TRUE(nothing_runs());
    brisel_core::log::set_sink({});
    StoredMeeting::TearDown();
  }

  fs::path recordings() const { return h_.root() / "recordings"; }

  void use_cloud() {
    process_in_cloud(service_.base_url());
    service_.reply("GET", "/v1/jobs/job-1", {.body = json{{"status", "transcribing"}, {"transcribedUntil", 1}}.dump()});
    service_.reply("GET", "/v1/jobs/job-1/result",
                   {.body = R"({"transcript":[{"start":3,"end":4,"text":"Maren joined late.","speaker":"s1"}],)"
                            R"("outcome":{"summary":"Maren met Maren."},"speakers":[{"id":"s1","seconds":1}]})"});
    service_.reply("DELETE", "/v1/jobs/job-1", {.status = 204});
    // The outcome written again from the lines answers long after the erasure has begun.
    service_.reply("POST", "/v1/outcomes", {.body = R"({"outcome":{"summary":"Maren met Maren."}})", .delay = std::chrono::seconds(20)});
  }

  // Starts the work; answers once it is under way, before it has written anything.
  void start(Work work) {
    const bool rest = work == Work::CloudRest || work == Work::DeviceRest;
    app_lib::ipc::Reply reply = work == Work::CloudOutcome ? h_.call("api_write_outcome", {{"meetingId", "m"}})
                                : rest ? h_.call("api_transcribe_rest", {{"meetingId", "m"}})
                                       : h_.call("start_retranscription_command",
                                                 {{"meetingId", "m"}, {"meetingFolderPath", folder_.string()}, {"provider", "parakeet"}});
    ASSERT_TRUE(reply) << reply.error().dump();
    if (work == Work::CloudOutcome) {
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return !service_.requests_to("POST", "/v1/outcomes").empty(); },
                                                    std::chrono::seconds(60)));
    } else if (work == Work::CloudRest || work == Work::CloudRetranscription) {
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return !service_.requests_to("GET", "/v1/jobs/job-1").empty(); },
                                                    std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return entered_.load(); }, std::chrono::seconds(120)));
    }
  }

  // Every place under the test's home where the name is: file and folder names, file contents
  // (the database, its -wal and the log files among them), and what was logged.
  std::vector<std::string> names_left() {
    std::vector<std::string> found;
    {
      std::lock_guard lock(log_mutex_);
      for (const auto& line : logged_) {
        if (lower(line).find("maren") != std::string::npos) found.push_back("log: " + line);
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(h_.root())) {
      const std::string relative = e.path().lexically_relative(h_.root()).string();
      if (lower(relative).find("maren") != std::string::npos) found.push_back("name: " + relative);
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (lower(bytes.str()).find("maren") != std::string::npos) found.push_back("in: " + relative);
    }
    return found;
  }

  brisel_core::test_support::FakeCloud service_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> erased_{false};
  std::mutex log_mutex_;
  std::vector<std::string> logged_;

  // The meeting "m" with the name in its title, folder and a line, its recording long enough past
  // the covered point for the rest to be worth transcribing.
  void meeting_naming_her() {
    recording({speech("Good morning everyone."), silence(1), speech("Shall we start?"), silence(12)});
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, transcription_covered_until) VALUES "
        "('m', 'Trip with Maren', '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00', ?, 0.5)",
        {folder_.string()});
    line("l1", "Maren opened the call.", 0, 0.5);
    std::ofstream(folder_ / "meeting.md") << "# Trip with Maren\n";
  }
  bool nothing_runs() {
    return app_lib::test_support::eventually(
        [this] { return !retranscription_slot(h_.app()).in_progress.load() && !brisel_core::cloud::jobs::is_in_flight("m"); }, std::chrono::seconds(60));
  }
  std::size_t deletes() { return service_.requests_to("DELETE", "/v1/jobs/job-1").size(); }
  std::string kept_jobs() { return text("SELECT group_concat(job_id || ':' || attempts) AS v FROM cloud_job_deletions").value_or(""); }
};

class ErasureInFlight : public InFlightMeeting, public ::testing::WithParamInterface<Case> {};

TEST_P(ErasureInFlight, WorkRunningDuringTheErasureNeverBringsTheNameBackNorSplitsTheFolder) {
  const Work work = GetParam().work;
  const bool job = work == Work::CloudRest || work == Work::CloudRetranscription;
  if (job || work == Work::CloudOutcome) use_cloud();
  meeting_naming_her();

  start(work);
  const auto began = std::chrono::steady_clock::now();
  auto receipt = h_.call("api_erasure_apply", {{"query", "Maren"}, {"mode", "replace"}});
  ASSERT_TRUE(receipt) << receipt.error().dump();
  EXPECT_EQ((*receipt)["complete"], true);
  // Stopped, not waited out: the erasure answers well before the work would have ended.
  if (work == Work::CloudOutcome) {
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  }
  // From here an unstopped run would finish and write what it heard.
  erased_ = true;
  service_.reply("GET", "/v1/jobs/job-1", {.body = json{{"status", "done"}, {"transcribedUntil", 4}}.dump()});
  ASSERT_TRUE(nothing_runs());
  if (job) {
    // A stopped job is deleted at the service rather than fetched.
    EXPECT_TRUE(service_.requests_to("GET", "/v1/jobs/job-1/result").empty());
    EXPECT_FALSE(service_.requests_to("DELETE", "/v1/jobs/job-1").empty());
  }

  const auto found = names_left();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  // The meeting's files are in the one folder its row names.
  const auto stored = text("SELECT folder_path AS v FROM meetings WHERE id = 'm'");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(fs::path(*stored) / "audio.wav")) << *stored;
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(recordings())) folders.push_back(e.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{fs::path(*stored).filename().string()});
  auto search = h_.call("api_erasure_search", {{"query", "Maren"}});
  ASSERT_TRUE(search) << search.error().dump();
  EXPECT_EQ((*search)["matches"], json::array()) << search->dump();
}

INSTANTIATE_TEST_SUITE_P(EachWork, ErasureInFlight,
                         ::testing::Values(Case{"CloudRest", Work::CloudRest}, Case{"CloudRetranscription", Work::CloudRetranscription},
                                           Case{"CloudOutcome", Work::CloudOutcome},
                                           Case{"DeviceRetranscription", Work::DeviceRetranscription},
                                           Case{"DeviceRest", Work::DeviceRest}),
                         [](const auto& info) { return std::string(info.param.name); });

// A meeting deleted while its cloud job runs, by each road that deletes meetings: the job is
// stopped and kept by its id while its row still names it, deleted at the service once the command
// has answered, nothing of it is fetched or written back, and no failure is told about a meeting
// that is gone. A deletion the service refuses stays kept and is asked again at later starts, a
// bounded number of times.
struct Deletion {
  const char* name;
  const char* command;
  json args;
};
void PrintTo(const Deletion& d, std::ostream* os) { *os << d.name; }

class DeletionInFlight : public InFlightMeeting, public ::testing::WithParamInterface<Deletion> {};

TEST_P(DeletionInFlight, TheCloudJobIsDeletedAtTheServiceAndTheWriteBackEndsQuietly) {
  use_cloud();
  meeting_naming_her();
  // The service refuses the first deletions: the job id must outlive the meeting's rows.
  service_.reply("DELETE", "/v1/jobs/job-1", {.status = 503, .body = R"({"code":"busy"})"});
  start(Work::CloudRest);
  const std::size_t events_before = h_.events().size();

  auto deleted = h_.call(GetParam().command, GetParam().args);
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_EQ(text("SELECT id AS v FROM meetings"), std::nullopt);
  service_.reply("GET", "/v1/jobs/job-1", {.body = json{{"status", "done"}, {"transcribedUntil", 4}}.dump()});
  ASSERT_TRUE(nothing_runs());
  EXPECT_TRUE(service_.requests_to("GET", "/v1/jobs/job-1/result").empty());
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return kept_jobs() == "job-1:1"; })) << "kept, with the try made after the answer: "
                                                                                          << kept_jobs();
  EXPECT_EQ(deletes(), 1u);
  const auto events = h_.events();
  for (std::size_t i = events_before; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].name != "retranscription-error" && events[i].name != "outcome-failed") << events[i].name << " " << events[i].payload.dump();
  }
  {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : logged_) EXPECT_EQ(line.find("FOREIGN KEY"), std::string::npos) << line;
  }

  // Later starts ask again, until the bound; one that succeeds forgets the id.
  for (int start = 2; start <= 4; ++start) app_lib::record_flow::cloud_process::send_kept_deletions(h_.app());
  EXPECT_EQ(kept_jobs(), "job-1:4");
  service_.reply("DELETE", "/v1/jobs/job-1", {.status = 204});
  app_lib::record_flow::cloud_process::send_kept_deletions(h_.app());
  EXPECT_EQ(kept_jobs(), "");
}

// Only the service's own refusals count towards giving up: a start signed out (the service refuses
// the token) asks again later without counting. A deletion given up is told to the user once: the
// service still holds that meeting's recording and transcript.
TEST_F(InFlightMeeting, AKeptDeletionIsGivenUpAfterTheServiceRefusedItsLastAttemptAndTheUserIsTold) {
  use_cloud();
  sql("INSERT INTO cloud_job_deletions (job_id, attempts, created_at) VALUES ('job-1', 4, '2026-07-20T10:00:00+00:00')");
  service_.reply("DELETE", "/v1/jobs/job-1", {.status = 401, .body = R"({"code":"unauthorized"})"});
  app_lib::record_flow::cloud_process::send_kept_deletions(h_.app());
  EXPECT_EQ(kept_jobs(), "job-1:4") << "a start signed out does not count";
  EXPECT_EQ(h_.call("take_privacy_notices", json::object()).value(), json::array());

  // Signed in again, the service refuses the last allowed time.
  ASSERT_TRUE(h_.app().state().get<brisel_core::secrets::SecretStore>()->set("app_settings/cloud_session_token", "tok"));
  service_.reply("DELETE", "/v1/jobs/job-1", {.status = 503, .body = R"({"code":"busy"})"});
  app_lib::record_flow::cloud_process::send_kept_deletions(h_.app());
  EXPECT_EQ(kept_jobs(), "");
  EXPECT_EQ(deletes(), 2u);
  ASSERT_TRUE(h_.wait_for_event("privacy-notice"));
  EXPECT_EQ(h_.call("take_privacy_notices", json::object()).value(), json::parse(R"([{"kind":"cloud-deletion-given-up","count":1}])"));
  EXPECT_EQ(h_.call("take_privacy_notices", json::object()).value(), json::array()) << "told once";
}

INSTANTIATE_TEST_SUITE_P(EachDeletion, DeletionInFlight,
                         ::testing::Values(Deletion{"DeleteMeeting", "api_delete_meeting", {{"meetingId", "m"}}},
                                           Deletion{"DeleteSessions", "api_erasure_apply", {{"query", "Maren"}, {"mode", "deleteSessions"}}},
                                           Deletion{"DeleteEverything", "api_delete_everything", {{"confirmation", "delete everything"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
