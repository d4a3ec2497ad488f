/*
 * Runs handle_outcome_written against a database, audio files on disk and the counting plugin. A
 * test writes a meeting with meeting(), calls run(), and then looks at what the follow-up left
 * behind: the claim in outcome_notified_at, the notification, the send-complete events and the
 * audio file. start_notifications() has to come before run() where a notification is expected,
 * because a follow-up that finds the manager slot empty still uses up the meeting's claim.
 */
#include "notifications/outcome_ready.h"

#include "database/manager.h"
#include "database/repositories/webhooks.h"
#include "foreground/foreground.h"
#include "notification_fixture.h"
#include "notifications/notification_system.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "shell/store.h"
#include "database/state.h"
#include "support/raw_receiver.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "sync/clock.h"

#include <future>

namespace app_lib::notifications::outcome_ready {
namespace {

namespace fs = std::filesystem;
namespace db = brisel_core::database;
using db::repositories::webhooks::WebhooksRepository;

// The expected texts rest on this: two bullets under Decisions and one under Action items give
// "Two decisions, one to-do".
constexpr const char* kOutcome = R"({"markdown":"## Summary\nWe met.\n\n## Decisions\n- Ship it\n- Hire Anna\n\n## Action items\n- Book the room\n"})";

class FollowUp : public test::NotificationTest {
 protected:
  void SetUp() override {
    test::NotificationTest::SetUp();
    secrets_ = harness_.use_memory_secrets();
    ASSERT_TRUE(harness_.open_database());
    auto stores = std::make_shared<shell::Stores>(harness_.data_dir());
    ASSERT_TRUE(harness_.app().state().manage(stores));
    // The save folder is the one that meeting() puts its audio under, so the recordings lie where
    // the preferences say they do.
    ASSERT_TRUE((*stores->open("recording_preferences.json"))
                    ->set("preferences", {{"save_folder", recordings().string()}, {"auto_save", true}, {"file_format", "mp4"}}));
    // A follow-up announces nothing in the foreground, so the tests start in the background. The
    // flag is set through a free function and not through the harness, which is why TearDown puts
    // it back.
    brisel_core::foreground::set_foreground(false);
  }
  void TearDown() override { brisel_core::foreground::set_foreground(true); }

  fs::path recordings() const { return harness_.root() / "recordings"; }
  // Gives a plain reference, which relies on AppState holding on to the pool.
  // handle_outcome_written gets the shared pointer instead.
  db::Pool& pool() { return *harness_.app().state().get<state::AppState>()->pool(); }
  std::shared_ptr<db::Pool> shared_pool() { return harness_.app().state().get<state::AppState>()->pool(); }

  void sql(const std::string& statement, std::initializer_list<db::Value> values = {}) {
    auto conn = *pool().acquire();
    auto done = conn->execute(statement, values);
    // A failed ASSERT leaves just this helper; the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(done) << statement << ": " << done.error().display();
  }
  // A meeting with a written outcome (two decisions, one action) and its folder holding audio.
  void meeting(const std::string& id, std::optional<std::string> tag = std::nullopt) {
    const fs::path folder = recordings() / id;
    fs::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the audio is on disk before a
    // follow-up looks for it.
    std::ofstream(folder / "audio.mp4") << "audio";
    // The status 'completed' means there is no speaker separation to wait for. Without a tag the
    // column is NULL and no destination rule applies.
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, diarization_status, tag) VALUES (?, ?, ?, ?, ?, 'completed', ?)",
        {id, "Weekly sync", db::now_utc(), db::now_utc(), folder.string(), tag ? db::Value(*tag) : db::Value(nullptr)});
    sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, 'completed', ?, ?, ?)",
        {id, db::now_utc(), db::now_utc(), kOutcome});
  }
  // nullopt stands for a NULL column: no follow-up has claimed the meeting yet.
  std::optional<std::string> notified_at(const std::string& id) {
    auto conn = *pool().acquire();
    return *conn->fetch_one<std::optional<std::string>>("SELECT outcome_notified_at AS v FROM meetings WHERE id = ?", {id},
                                                        [](const db::Row& r) { return r.optional_text("v"); });
  }
  void run(const std::string& id) { handle_outcome_written(harness_.app(), shared_pool(), id); }
  void start_notifications() { start_notification_system_inner(harness_.app()); }

  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets_;
};

TEST_F(FollowUp, TwoOutcomesInTheBackgroundRaiseOneNotification) {
  start_notifications();
  meeting("m1");
  int line = 0;
  // Names are compared without case or surrounding blanks, and blank ones do not count: the first
  // three are one name, the next two are none, and "Bo" is the second, which makes 2.
  for (const char* word : {"Anna", " anna ", "ANNA", "", "  ", "Bo"}) {
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, uncertain_word) VALUES (?, 'm1', 'x', '', ?)",
        {"l" + std::to_string(line++), word});
  }
  EXPECT_EQ(count_unsure_names(pool(), "m1"), 2u);
  run("m1");
  // The second run finds the claim of the first and raises nothing, so the count stays at 1.
  run("m1");
  ASSERT_EQ(plugin_->count(), 1u);
  const auto shown = plugin_->shown()[0];
  EXPECT_EQ(shown.title, "Weekly sync is written up");
  EXPECT_EQ(shown.body, "Two decisions, one to-do, two names I was unsure about.");
  EXPECT_EQ(shown.action_type_id, "outcome-ready-open");
  EXPECT_EQ(shown.extras, (std::vector<std::pair<std::string, std::string>>{{"kind", "outcome_ready"}, {"meetingId", "m1"}}));
  EXPECT_TRUE(notified_at("m1"));
}

TEST_F(FollowUp, InTheForegroundNothingIsClaimedOrShown) {
  start_notifications();
  meeting("m1");
  // The foreground check must come before the claim. If the claim were taken here, the run in the
  // background further down would stay silent.
  brisel_core::foreground::set_foreground(true);
  run("m1");
  EXPECT_EQ(plugin_->count(), 0u);
  EXPECT_EQ(notified_at("m1"), std::nullopt);
  // A later follow-up in the background still announces it.
  brisel_core::foreground::set_foreground(false);
  run("m1");
  EXPECT_EQ(plugin_->count(), 1u);
}

TEST_F(FollowUp, AnEmptySlotClaimsAndTheMeetingIsNeverAnnounced) {
  test_support::LogCapture log;
  meeting("m1");
  run("m1");
  EXPECT_EQ(log.count("outcome_ready: notification manager not initialised yet"), 1u);
  EXPECT_TRUE(notified_at("m1"));
  // Filling the slot afterwards does not help, as the claim from the first run still stands.
  start_notifications();
  run("m1");
  EXPECT_EQ(plugin_->count(), 0u);
}

TEST_F(FollowUp, SuggestsTheNewestEnabledDestinationWhenNothingWasSent) {
  start_notifications();
  meeting("m1");
  auto older = WebhooksRepository::create_destination(pool(), *secrets_, "Older", "https://older.example/in", "", false, true);
  ASSERT_TRUE(older);
  // Dated back by hand, so that the order does not hang on two creations that may fall within the
  // same instant.
  sql("UPDATE webhooks SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = ?", {older->id});
  auto newest = WebhooksRepository::create_destination(pool(), *secrets_, "Team notes", "https://team.example/in", "", false, true);
  ASSERT_TRUE(newest);
  run("m1");
  ASSERT_EQ(plugin_->count(), 1u);
  EXPECT_EQ(plugin_->shown()[0].action_type_id, "outcome-ready-send:" + newest->id);
  // No tag on the meeting: nothing was sent and no event went out.
  EXPECT_EQ(harness_.wait_for_event("send-complete", std::chrono::milliseconds(0)), std::nullopt);
}

// The automatic send to a receiver on 127.0.0.1: its first answer is 500, then 200.
TEST_F(FollowUp, AutomaticSendReportsEachFirstAttemptAndTheAudioGoes) {
  start_notifications();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "delete_audio_after_outcome", "true"));
  brisel_core::test_support::RawReceiver receiver({{.status = 500}, {.status = 200}});
  auto destination = WebhooksRepository::create_destination(pool(), *secrets_, "Team notes", receiver.url(), "", false, true);
  ASSERT_TRUE(destination) << destination.error().display();
  // Ties the tag to the destination: a meeting tagged "Weekly" is sent there by its follow-up
  // without being asked.
  auto rule = harness_.call("api_set_destination_rule", {{"id", destination->id}, {"tag", "Weekly"}});
  ASSERT_TRUE(rule) << rule.error().dump();
  meeting("m1", "Weekly");
  meeting("m2", "Weekly");

  run("m1");
  auto failed = harness_.wait_for_event("send-complete");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, (nlohmann::json{{"destinationId", destination->id}, {"meetingId", "m1"}, {"ok", false}, {"statusCode", 500}}));
  ASSERT_EQ(plugin_->count(), 1u);
  // After the failed send the body has no "Sent to" sentence, and the action offers the same
  // destination for sending by hand.
  EXPECT_EQ(plugin_->shown()[0].body, "Two decisions, one to-do.");
  EXPECT_EQ(plugin_->shown()[0].action_type_id, "outcome-ready-send:" + destination->id);
  // The audio goes although the send failed; deleting it depends on the outcome and the setting,
  // not on delivery.
  EXPECT_FALSE(fs::exists(recordings() / "m1" / "audio.mp4"));

  run("m2");
  std::vector<nlohmann::json> sends;
  for (const auto& e : harness_.events()) {
    if (e.name == "send-complete") sends.push_back(e.payload);
  }
  // The list still holds the event of m1, so there are two, and the one for m2 is at index 1.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1], (nlohmann::json{{"destinationId", destination->id}, {"meetingId", "m2"}, {"ok", true}, {"statusCode", 200}}));
  ASSERT_EQ(plugin_->count(), 2u);
  EXPECT_EQ(plugin_->shown()[1].body, "Two decisions, one to-do. Sent to Team notes.");
  // Once the outcome has been delivered there is nothing left to suggest, so the action is the
  // plain open one.
  EXPECT_EQ(plugin_->shown()[1].action_type_id, "outcome-ready-open");
  EXPECT_FALSE(fs::exists(recordings() / "m2" / "audio.mp4"));
}

TEST_F(FollowUp, DeletesTheAudioWhenTheSettingIsOn) {
  meeting("m1");
  meeting("m2");
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "delete_audio_after_outcome", "true"));
  // The notification system was not started here, and the audio is deleted all the same. m2 gets
  // no follow-up and keeps its file.
  run("m1");
  EXPECT_FALSE(fs::exists(recordings() / "m1" / "audio.mp4"));
  EXPECT_TRUE(fs::exists(recordings() / "m2" / "audio.mp4"));
}

TEST_F(FollowUp, AMeetingWithoutAnOutcomeStopsBeforeRetention) {
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "delete_audio_after_outcome", "true"));
  meeting("m1");
  sql("DELETE FROM summary_processes WHERE meeting_id = 'm1'");
  run("m1");
  // An id without a meeting row must be passed over quietly as well.
  run("missing");
  EXPECT_TRUE(fs::exists(recordings() / "m1" / "audio.mp4"));
  EXPECT_EQ(notified_at("m1"), std::nullopt);
}

// An erasure that reaches the meeting while its follow-up waits (for the speaker separation before
// the audio goes, or for the automatic send's first attempt) stops the follow-up and waits for it:
// nothing is raised after the receipt that still names the person. On a manual clock, so the test
// knows when the follow-up waits.
TEST_F(FollowUp, AnErasureAtEachWaitLeavesNoNotificationNamingThePerson) {
  auto clock = std::make_shared<brisel_core::sync::ManualClock>();
  // Converted to the base type so that it is registered as a Clock, not as a ManualClock.
  ASSERT_TRUE(harness_.app().state().manage(std::shared_ptr<brisel_core::sync::Clock>(clock)));
  start_notifications();
  // The answer is held back for 60 seconds, so the first attempt is still under way when the
  // erasure arrives.
  brisel_core::test_support::RawReceiver receiver({{.status = 200, .delay = std::chrono::seconds(60)}});
  auto destination = WebhooksRepository::create_destination(pool(), *secrets_, "Team notes", receiver.url(), "", false, true);
  ASSERT_TRUE(destination) << destination.error().display();
  ASSERT_TRUE(harness_.call("api_set_destination_rule", {{"id", destination->id}, {"tag", "Team"}}));
  for (const std::string wait : {"separation", "send"}) {
    for (const std::string mode : {"replace", "removeLines"}) {
      SCOPED_TRACE(wait + " " + mode);
      const std::string id = wait + "-" + mode;
      // Each round sets up one wait: the tag brings in the automatic send, while the audio setting
      // together with the 'running' status below brings in the wait for the separation.
      meeting(id, wait == "send" ? std::optional<std::string>("Team") : std::nullopt);
      // The notification's title is made from the meeting's title, so a follow-up still using the
      // old one would show the name.
      sql("UPDATE meetings SET title = 'Sync with Anna Berg' WHERE id = ?", {id});
      ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "delete_audio_after_outcome", wait == "separation" ? "true" : "false"));
      if (wait == "separation") sql("UPDATE meetings SET diarization_status = 'running' WHERE id = ?", {id});
      const std::size_t shown_before = plugin_->count();
      // Runs on its own thread because the erasure has to be called while run() is blocked. `id`
      // is captured by reference and outlives the future, whose destructor waits for the thread.
      auto follow_up = std::async(std::launch::async, [&] { run(id); });
      // Returns once the follow-up is waiting on the manual clock, so the erasure is certain to
      // land in the middle of the wait.
      ASSERT_TRUE(clock->await_waiters(1, std::chrono::seconds(30))) << "the follow-up waits";
      auto receipt = harness_.call("api_erasure_apply", {{"query", "Anna Berg"}, {"mode", mode}}, std::chrono::seconds(60));
      ASSERT_TRUE(receipt) << receipt.error().dump();
      EXPECT_EQ((*receipt)["complete"], true);
      // Whatever the follow-up still waited for is over now.
      sql("UPDATE meetings SET diarization_status = 'completed' WHERE id = ?", {id});
      ASSERT_TRUE(test_support::eventually([&] {
        // Time on this clock moves when the test moves it. Every poll adds 10 seconds, so that a
        // wait still pending can run out and the follow-up can end.
        clock->advance(std::chrono::seconds(10));
        return follow_up.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
      }));
      const auto shown = plugin_->shown();
      // A notification is allowed here, as long as its title no longer has the name. Starting at
      // shown_before leaves out those of earlier rounds.
      for (std::size_t i = shown_before; i < shown.size(); ++i) EXPECT_EQ(shown[i].title.find("Anna"), std::string::npos) << shown[i].title;
    }
  }
}

}  // namespace
}  // namespace app_lib::notifications::outcome_ready
