// The watch commands over a real database, and the recording-session hooks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/manager.h"
#include "recording_session/recording_session.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"

namespace {
namespace watch_and_session_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;
namespace kv = brisel_core::settings::kv;

// Folds a command's outcome into a two-element array, ["ok", value] or ["err", message], so that
// one comparison checks both whether it succeeded and what it returned. A command with no result
// gives ["ok", null]; the refusal checks below index [0] for the outcome and [1] for the text.
json answer(CommandHarness& h, std::string_view name, json args = json::object()) {
  auto reply = h.call(name, std::move(args));
  return reply ? json{"ok", *reply} : json{"err", reply.error()};
}

// Each test gets its own harness and opened database. The commands run through `answer`, while
// `setting` reads the stored text straight from the pool, so a test can tell what was written from
// what a command reports.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    db = h.open_database();
    ASSERT_TRUE(db);
  }
  void TearDown() override { db->cleanup(); }
  std::optional<std::string> setting(const char* key) { return kv::get_setting(*db->pool(), key); }

  CommandHarness h;
  // Declared after the harness, so this reference is released before the harness is destroyed.
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
};

TEST_F(Watch, SwitchesAreStoredAsTextAndReadBack) {
  // Nothing is stored yet, so these are the defaults: upload off, reminders on.
  EXPECT_EQ(answer(h, "get_watch_settings"), json({"ok", {{"uploadFromWatch", false}, {"showReminders", true}}}));
  // The unknown key "other" is accepted but left out of the reply.
  EXPECT_EQ(answer(h, "set_watch_settings", {{"settings", {{"uploadFromWatch", true}, {"showReminders", false}, {"other", 1}}}}),
            json({"ok", {{"uploadFromWatch", true}, {"showReminders", false}}}));
  EXPECT_EQ(setting("watch.upload_from_watch"), "true");
  EXPECT_EQ(setting("watch.show_reminders"), "false");
  // The array form goes by position: uploadFromWatch first, then showReminders.
  EXPECT_EQ(answer(h, "set_watch_settings", {{"settings", json::array({false, true})}}), json({"ok", {{"uploadFromWatch", false}, {"showReminders", true}}}));

  // Stored by hand: read by the flag rules.
  ASSERT_TRUE(kv::set_setting(*db->pool(), "watch.upload_from_watch", " on "));
  // Capitals do not switch reminders off: the read below gives true, whereas " on " counts as on
  // despite its spaces.
  ASSERT_TRUE(kv::set_setting(*db->pool(), "watch.show_reminders", "FALSE"));
  EXPECT_EQ(answer(h, "get_watch_settings"), json({"ok", {{"uploadFromWatch", true}, {"showReminders", true}}}));

  // In turn: a missing field, text in place of a boolean, an array one short, an array one too
  // long, and a bare string.
  for (const json& bad : {json{{"uploadFromWatch", true}}, json{{"uploadFromWatch", "true"}, {"showReminders", false}},
                          json::array({true}), json::array({true, false, true}), json("true")}) {
    const json refused = answer(h, "set_watch_settings", {{"settings", bad}});
    EXPECT_EQ(refused[0], "err") << bad;
    EXPECT_NE(refused[1].get<std::string>().find("expected struct WatchSettings"), std::string::npos) << refused;
  }
  // The surrounding spaces matter: they show the hand-stored text is still there, not a rewritten
  // "true".
  EXPECT_EQ(setting("watch.upload_from_watch"), " on ") << "a refused argument stores nothing";
}

TEST_F(Watch, TheAnnouncementLineIsStoredTrimmedAndNeverCleared) {
  EXPECT_EQ(answer(h, "watch_sync_state", {{"announceLine", "  We record this call  "}}), json({"ok", nullptr}));
  EXPECT_EQ(setting("watch.announce_line"), "We record this call");
  // Blank, null and absent lines all leave the stored one alone, as do calls that carry only a
  // next meeting, whether as an object or as an array of title, start and place.
  for (const json& args : {json{{"announceLine", "   "}}, json{{"announceLine", nullptr}}, json::object(),
                           json{{"nextMeeting", {{"title", "Plan"}, {"startMs", 1.5e12}}}, {"clearNextMeeting", true}},
                           json{{"nextMeeting", json::array({"Plan", 1, "Room 2"})}}}) {
    EXPECT_EQ(answer(h, "watch_sync_state", args), json({"ok", nullptr})) << args;
  }
  EXPECT_EQ(setting("watch.announce_line"), "We record this call");
  // A next meeting without its start, or with a null place, is refused though it would do nothing.
  for (const json& meeting : {json{{"title", "Plan"}}, json{{"title", "Plan"}, {"startMs", 1}, {"place", nullptr}}, json::array({"Plan"})}) {
    // The valid line "changed" travels with each bad meeting, so the check after the loop shows
    // that a refusal keeps the good part from being stored too.
    const json refused = answer(h, "watch_sync_state", {{"announceLine", "changed"}, {"nextMeeting", meeting}});
    EXPECT_NE(refused[1].get<std::string>().find("expected struct NextMeeting"), std::string::npos) << refused;
  }
  EXPECT_EQ(setting("watch.announce_line"), "We record this call");
}

// No database is opened here, so a command that answers "ok" does so without one.
TEST(WatchWithoutDatabase, StatusAndConsentAnswerAndTheRestWaitsForTheDatabase) {
  CommandHarness h;
  EXPECT_EQ(answer(h, "watch_status"), json({"ok",
                                              {{"supported", false}, {"paired", false}, {"installed", false}, {"reachable", false},
                                               {"queueCount", 0}, {"queueBytes", 0}}}));
  EXPECT_EQ(answer(h, "watch_consent_progress", {{"requestId", "r1"}, {"participants", json::array()}}), json({"ok", nullptr}));
  // Participants may mix the object and array forms in one list, and a null wording is accepted.
  EXPECT_EQ(answer(h, "watch_consent_progress",
                   {{"requestId", "r1"}, {"participants", json::array({{{"name", "Ann"}, {"agreed", true}}, json::array({"Bo", false})})}, {"wording", nullptr}}),
            json({"ok", nullptr}));
  // A participant without "agreed" is refused.
  EXPECT_EQ(answer(h, "watch_consent_progress", {{"requestId", "r1"}, {"participants", json::array({{{"name", "Ann"}}})}})[0], "err");
  EXPECT_EQ(answer(h, "get_watch_settings")[0], "err");
}

TEST(RecordingSession, TheStoppedInfoIsHandedOutOnce) {
  CommandHarness h;
  // Taking before anything was set is allowed, and the command then answers null.
  recording_session::stopped_info::take(h.app());
  EXPECT_EQ(answer(h, "recording_session_take_stopped_info"), json({"ok", nullptr}));
  recording_session::stopped_info::set(h.app(), {{"folder_path", "/first"}});
  // The second set replaces the first: the take below returns only "/second", neither queued
  // behind "/first" nor merged with it.
  recording_session::stopped_info::set(h.app(), {{"folder_path", "/second"}, {"cloud", false}});
  EXPECT_EQ(answer(h, "recording_session_take_stopped_info"), json({"ok", {{"folder_path", "/second"}, {"cloud", false}}}));
  EXPECT_EQ(answer(h, "recording_session_take_stopped_info"), json({"ok", nullptr}));

  // With no stop requested, peek and take both answer false, and the pending actions are an empty
  // list rather than null.
  EXPECT_EQ(answer(h, "recording_session_peek_pending_stop"), json({"ok", false}));
  EXPECT_EQ(answer(h, "recording_session_take_pending_stop"), json({"ok", false}));
  EXPECT_EQ(answer(h, "recording_session_take_pending_actions"), json({"ok", json::array()}));
  EXPECT_EQ(answer(h, "recording_session_update_activity", {{"paused", false}, {"startedAtMs", 1.0}, {"elapsedSeconds", 2}}), json({"ok", nullptr}));
  // Same call as above except that "paused" is text, which is refused rather than converted.
  EXPECT_EQ(answer(h, "recording_session_update_activity", {{"paused", "no"}, {"startedAtMs", 1.0}, {"elapsedSeconds", 2}})[0], "err");
  EXPECT_EQ(answer(h, "recording_session_start_activity", {{"startedAtMs", 1.0}, {"title", "x"}}), json({"ok", nullptr}));
  EXPECT_EQ(answer(h, "ios_haptic", {{"kind", "light"}}), json({"ok", nullptr}));
}

}  // namespace watch_and_session_test
}  // namespace
