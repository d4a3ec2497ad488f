// The analytics client and its commands against a fake ingestion server on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "analytics/analytics.h"
#include "analytics/commands.h"
#include "analytics/meeting.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "sync/clock.h"

namespace app_lib::analytics {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records every event POSTed to /capture. Each event is answered before its call returns, so the
// tests read what arrived right after the call.
class FakeIngestion {
 public:
  // Carries the /capture path, so a client pointed here hits the route registered below.
  std::string endpoint() const { return server_.url("/capture"); }
  // Returns a copy made under the lock, because the handler appends from a server thread while a
  // test may be reading.
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Gives a null json when nothing has arrived. Looking up a key in that yields null, so a
  // comparison fails in the ordinary way where back() on an empty vector would be undefined.
  json last() const {
    std::lock_guard lock(mutex_);
    return events_.empty() ? json() : events_.back();
  }

 private:
  // Mutable so that the const readers above can lock it.
  mutable std::mutex mutex_;
  std::vector<json> events_;
  // Declared after the mutex and the list its handler uses: members are built in order and
  // destroyed in reverse, so both exist for as long as the server does.
  brisel_core::test_support::FakeHttpServer server_{[this](httplib::Server& s) {
    s.Post("/capture", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // parse throws on a body that is not JSON, so such a request adds nothing to events_ and
      // does not get the reply below.
      events_.push_back(json::parse(request.body));
      response.set_content("{}", "application/json");
    });
  }};
};

// Parentheses matter here: they give 48 characters of 'k', while braces would pick the initializer
// list and give the two characters "0k".
const std::string kKey(48, 'k');

class AnalyticsTest : public ::testing::Test {
 protected:
  // Each call builds a new value around the same clock, so advancing the fixture's clock moves
  // time for the clients made from it.
  AnalyticsSeams seams() const { return AnalyticsSeams{server.endpoint(), kKey, clock, 5s}; }
  // The key is given twice. A client built directly goes by the one in its config: the keyless
  // test empties that one, leaves kKey in the seams and gets no service client. init_analytics
  // goes by the one in the seams, which EmptyKeySendsNothing clears.
  std::shared_ptr<AnalyticsClient> make_client() { return std::make_shared<AnalyticsClient>(AnalyticsConfig{kKey, true}, seams()); }

  test_support::LogCapture logs{"warn"};
  FakeIngestion server;
  // Stands at 2026-01-01T00:00:00+00:00 until a test advances it, which is why the expected dates
  // and durations can be written as fixed text.
  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
};

TEST_F(AnalyticsTest, EventsWaitForIdentificationAndCarryVersionAndSession) {
  auto client = make_client();
  client->track_event("early", Properties{{"kind", "x"}});
  // The session opens and its id is returned although no user is known yet. What gets dropped is
  // the session_started event, hence the second warning below.
  const std::string early_session = client->start_session("u-1");
  EXPECT_TRUE(client->is_session_active());
  EXPECT_EQ(server.events().size(), 0u);
  EXPECT_EQ(logs.count("Attempted to track event 'early' before user identification"), 1u);
  EXPECT_EQ(logs.count("Attempted to track event 'session_started' before user identification"), 1u);
  // 44 is 8 characters of "session_" plus the 36 of a UUID in text form.
  EXPECT_EQ(early_session.size(), 44u);
  EXPECT_TRUE(early_session.starts_with("session_"));
  // Skips the prefix, then the 14 characters "xxxxxxxx-xxxx-" of the UUID, and lands on its
  // version digit, at index 22 of the whole id.
  EXPECT_EQ(early_session[8 + 14], '4');

  client->identify("u-1", Properties{{"path", "/home/x"}, {"plan", "free"}});
  // One event, not three: the two dropped before identification are not kept and sent later.
  ASSERT_EQ(server.events().size(), 1u);
  // Compares the whole body. The path property has been stripped, and $identify carries neither
  // app_version nor session fields even though a session is open.
  EXPECT_EQ(server.last(), (json{{"api_key", kKey}, {"event", "$identify"}, {"distinct_id", "u-1"}, {"properties", {{"plan", "free"}}}}));

  // 59.9 seconds into the session: whole seconds, truncated.
  clock->advance(59900ms);
  // The caller's app_version and session_id give way to the client's own while a session is open,
  // and kind passes through. The id is the one handed out before identify, so identifying does not
  // start a new session.
  client->track_event("thing", Properties{{"app_version", "9.9"}, {"session_id", "mine"}, {"kind", "a"}});
  EXPECT_EQ(server.last()["properties"],
            (json{{"kind", "a"}, {"app_version", "0.4.3"}, {"session_id", early_session}, {"session_duration", "59"}}));

  // The closing event still bears the session's id and duration, so the client must read them
  // before it clears the session. The clock has not moved since the last event, so the duration is
  // 59 again.
  client->end_session();
  EXPECT_EQ(server.last()["event"], "session_ended");
  EXPECT_EQ(server.last()["properties"]["session_duration"], "59");
  EXPECT_EQ(server.last()["properties"]["session_id"], early_session);
  EXPECT_FALSE(client->is_session_active());
  const auto count = server.events().size();
  // With no session open, ending one is a quiet no-op and sends no second session_ended.
  client->end_session();
  EXPECT_EQ(server.events().size(), count);

  // Without an open session the caller's session fields stay.
  client->track_event("later", Properties{{"session_id", "mine"}});
  // app_version is added with or without a session, while session_duration is missing because it
  // comes from the open session.
  EXPECT_EQ(server.last()["properties"], (json{{"session_id", "mine"}, {"app_version", "0.4.3"}}));
}

TEST_F(AnalyticsTest, ForbiddenKeysAreRemovedExactly) {
  Properties props;
  for (const char* key : {"path", "filename", "file_name", "file_path", "user_agent", "meetingName", "folder_path", "source_path",
                          "device_name", "meetingTitle", "meeting_name", "meeting_title", "meeting_folder_path"}) {
    props[key] = "secret";
  }
  // Matching is case-sensitive and on the whole key: "Path" survives although "path" goes, and
  // meeting_id stays although it begins like meeting_name.
  props["Path"] = "kept";
  props["meeting_id"] = "m-1";
  // Edits the map in place, so the check below looks at the same object.
  sanitize_analytics_properties(props);
  EXPECT_EQ(props, (Properties{{"Path", "kept"}, {"meeting_id", "m-1"}}));
}

TEST_F(AnalyticsTest, NoKeyOrFailedDeliveryNeverFails) {
  // The enabled flag is true and the seams still hold kKey, so the empty key in the config is what
  // leaves this client without a service.
  auto keyless = std::make_shared<AnalyticsClient>(AnalyticsConfig{"", true}, seams());
  EXPECT_FALSE(keyless->has_service_client());
  // Without a service both calls do nothing, and do so silently: the capture below holds no lines.
  keyless->identify("u");
  keyless->track_event("e");
  EXPECT_EQ(server.events().size(), 0u);
  EXPECT_TRUE(logs.lines().empty());

  // A service that refuses: logged, not reported.
  AnalyticsSeams refused = seams();
  // Turns /capture into /capture-missing, for which the fake server has no route, so it answers
  // 404 by itself.
  refused.endpoint = server.endpoint() + "-missing";
  AnalyticsClient client(AnalyticsConfig{kKey, true}, refused);
  client.identify("u");
  client.track_event("e");
  // The calls return nothing, so the log is where a failed delivery shows. The text also proves
  // that the user was set although the $identify event failed too: otherwise the warning would be
  // the one about missing identification.
  EXPECT_EQ(logs.count("Failed to track event e: the service answered 404 Not Found"), 1u);
}

TEST_F(AnalyticsTest, DailyActiveUserNeedsIdentification) {
  auto client = make_client();
  client->track_daily_active_user();
  // This call has a warning of its own, not the "Attempted to track event" text that track_event
  // writes.
  EXPECT_EQ(logs.count("Attempted to track daily active user before user identification"), 1u);
  client->identify("u-7");
  client->track_daily_active_user();
  client->track_daily_active_user();
  auto events = server.events();
  // One $identify and two daily_active_user events: the client does not merge repeated calls on
  // the same day, and the call made before identification left nothing behind.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event"], "daily_active_user");
  EXPECT_EQ(events[2]["properties"]["user_id"], "u-7");
  // Date and timestamp both come from the manual clock, which this test leaves at its starting
  // moment.
  EXPECT_EQ(events[2]["properties"]["date"], "2026-01-01");
  EXPECT_EQ(events[2]["properties"]["timestamp"], "2026-01-01T00:00:00+00:00");
}

TEST(MeetingAnalytics, NumbersAreShortestDecimals) {
  // The cases cover the ways a double can come out badly: 3600.0 must lose its ".0", 0.1 must not
  // show its binary tail, and 1e21 must be written out in digits with no exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {125.5, "125.5"}, {3600.0, "3600"}, {0.1, "0.1"}, {0.0, "0"}, {1e21, "1000000000000000000000"}, {59.9, "59.9"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(decimal_text(value), text) << value;
}

TEST_F(AnalyticsTest, MeetingEndedCarriesTheFiguresOnly) {
  brisel_core::sync::ManualClock at;
  // The fields are filled by position. The nullopt is the total duration, 125.5 the active and
  // 3600.0 the paused seconds, so reordering the struct would change the meaning of this line.
  MeetingEnded meeting{"whisper", "base", "ollama", "llama", std::nullopt, 125.5, 3600.0, "Bluetooth", "Unknown", 42, 7, true};
  auto props = meeting_ended_properties(meeting, at);
  // Equality on the whole map also proves what is absent: the unset total duration has no key at
  // all, not an empty text. Numbers and the flag are sent as text.
  EXPECT_EQ(props, (Properties{{"transcription_provider", "whisper"},
                               {"transcription_model", "base"},
                               {"summary_provider", "ollama"},
                               {"summary_model", "llama"},
                               {"active_duration_seconds", "125.5"},
                               {"pause_duration_seconds", "3600"},
                               {"microphone_device_type", "Bluetooth"},
                               {"system_audio_device_type", "Unknown"},
                               {"chunks_processed", "42"},
                               {"transcript_segments_count", "7"},
                               {"had_fatal_error", "true"},
                               {"timestamp", "2026-01-01T00:00:00+00:00"}}));
  // Zero is a value, unlike nullopt, so the key appears with "0". A test for a non-zero number in
  // place of has_value would lose it.
  meeting.total_duration_seconds = 0.0;
  EXPECT_EQ(meeting_ended_properties(meeting, at)["total_duration_seconds"], "0");
}

// --- Commands ---

class AnalyticsCommandsTest : public AnalyticsTest {
 protected:
  // Puts the seams into the application's state before any command runs, since init_analytics
  // builds its client from them. A failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(std::make_shared<AnalyticsSeams>(seams()))); }
  // Unwraps a reply that is expected to succeed. A refusal is recorded as a failure with its error
  // text and comes back as null, so the test goes on. Commands with nothing to return also answer
  // null, so the EXPECT is what tells the two apart.
  json answer(ipc::Reply reply) {
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().dump());
    return reply ? *reply : json();
  }
  // As a member of the derived class it is destroyed before the fixture's server, clock and log
  // capture, so the application goes away while what its client uses still exists.
  test_support::CommandHarness h{commands::register_commands};
};

TEST_F(AnalyticsCommandsTest, EmptySlotRefusesEventsAndQueriesAnswerFalse) {
  // The two queries treat a missing client as an ordinary "no", while the commands that would send
  // something report an error.
  EXPECT_EQ(answer(h.call("is_analytics_enabled")), false);
  EXPECT_EQ(answer(h.call("is_analytics_session_active")), false);
  for (const char* name : {"track_analytics_enabled", "track_daily_active_user", "end_analytics_session"}) {
    auto reply = h.call(name);
    // Has to be an ASSERT, because error() may be read only from a reply that failed.
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "Analytics client not initialized") << name;
  }
  // The arguments are complete so that the refusal comes from the missing client and not from
  // decoding. totalDurationSeconds is left out because it is optional, and the integer 0 is
  // accepted as a duration.
  auto meeting = h.call("track_meeting_ended", {{"transcriptionProvider", "a"}, {"transcriptionModel", "b"}, {"summaryProvider", "c"},
                                                {"summaryModel", "d"}, {"activeDurationSeconds", 1.5}, {"pauseDurationSeconds", 0},
                                                {"microphoneDeviceType", "Wired"}, {"systemAudioDeviceType", "Unknown"},
                                                {"chunksProcessed", 3}, {"transcriptSegmentsCount", 2}, {"hadFatalError", false}});
  ASSERT_FALSE(meeting);
  EXPECT_EQ(meeting.error(), "Analytics client not initialized");
  EXPECT_EQ(server.events().size(), 0u);
}

TEST_F(AnalyticsCommandsTest, EachCommandSendsItsEvent) {
  answer(h.call("init_analytics"));
  EXPECT_EQ(answer(h.call("is_analytics_enabled")), true);
  // Sends the $identify event that accounts for the extra one in the counts below.
  answer(h.call("identify_user", {{"userId", "u-1"}}));

  struct Case {
    const char* command;
    json args;
    const char* event;
    json properties;  // without "timestamp" and "app_version"
  };
  // Arguments come in camel case and leave as snake case, with their values turned into text.
  // Commands with optional arguments have two rows: track_recording_stopped without
  // durationSeconds sends no duration_seconds, and with 0 it sends "0". The first row shows that
  // path is stripped from a caller's own map as well.
  const std::vector<Case> cases = {
      {"track_event", {{"eventName", "custom"}, {"properties", {{"path", "/x"}, {"kind", "k"}}}}, "custom", {{"kind", "k"}}},
      {"track_user_first_launch", json::object(), "user_first_launch", json::object()},
      {"track_analytics_enabled", json::object(), "analytics_enabled", json::object()},
      {"track_analytics_disabled", json::object(), "analytics_disabled", json::object()},
      {"track_analytics_transparency_viewed", json::object(), "analytics_transparency_viewed", json::object()},
      {"track_meeting_started", {{"meetingId", "m"}}, "meeting_started", {{"meeting_id", "m"}}},
      {"track_meeting_deleted", {{"meetingId", "m"}}, "meeting_deleted", {{"meeting_id", "m"}}},
      {"track_recording_started", {{"meetingId", "m"}}, "recording_started", {{"meeting_id", "m"}}},
      {"track_recording_stopped", {{"meetingId", "m"}}, "recording_stopped", {{"meeting_id", "m"}}},
      {"track_recording_stopped", {{"meetingId", "m"}, {"durationSeconds", 0}}, "recording_stopped", {{"meeting_id", "m"}, {"duration_seconds", "0"}}},
      {"track_settings_changed", {{"settingType", "theme"}, {"newValue", "dark"}}, "settings_changed", {{"setting_type", "theme"}, {"new_value", "dark"}}},
      {"track_feature_used", {{"featureName", "ask"}}, "feature_used", {{"feature_name", "ask"}}},
      {"track_model_changed", {{"oldProvider", "a"}, {"oldModel", "b"}, {"newProvider", "c"}, {"newModel", "d"}}, "model_changed",
       {{"old_provider", "a"}, {"old_model", "b"}, {"new_provider", "c"}, {"new_model", "d"}}},
      {"track_custom_prompt_used", {{"promptLength", 12}}, "custom_prompt_used", {{"prompt_length", "12"}}},
      {"track_summary_generation_started", {{"modelProvider", "p"}, {"modelName", "n"}, {"transcriptLength", 900}},
       "summary_generation_started", {{"model_provider", "p"}, {"model_name", "n"}, {"transcript_length", "900"}}},
      {"track_summary_generation_completed", {{"modelProvider", "p"}, {"modelName", "n"}, {"success", false}, {"errorMessage", "boom"}},
       "summary_generation_completed", {{"model_provider", "p"}, {"model_name", "n"}, {"success", "false"}, {"error_message", "boom"}}},
      {"track_summary_generation_completed", {{"modelProvider", "p"}, {"modelName", "n"}, {"success", true}, {"durationSeconds", 4}}, 
       "summary_generation_completed", {{"model_provider", "p"}, {"model_name", "n"}, {"success", "true"}, {"duration_seconds", "4"}}},
      {"track_summary_regenerated", {{"modelProvider", "p"}, {"modelName", "n"}}, "summary_regenerated", {{"model_provider", "p"}, {"model_name", "n"}}},
      {"track_meeting_ended",
       {{"transcriptionProvider", "a"}, {"transcriptionModel", "b"}, {"summaryProvider", "c"}, {"summaryModel", "d"},
        {"totalDurationSeconds", 3600.0}, {"activeDurationSeconds", 125.5}, {"pauseDurationSeconds", 0.1}, {"microphoneDeviceType", "Wired"},
        {"systemAudioDeviceType", "Bluetooth"}, {"chunksProcessed", 3}, {"transcriptSegmentsCount", 2}, {"hadFatalError", false}},
       "meeting_ended",
       {{"transcription_provider", "a"}, {"transcription_model", "b"}, {"summary_provider", "c"}, {"summary_model", "d"},
        {"total_duration_seconds", "3600"}, {"active_duration_seconds", "125.5"}, {"pause_duration_seconds", "0.1"},
        {"microphone_device_type", "Wired"}, {"system_audio_device_type", "Bluetooth"}, {"chunks_processed", "3"},
        {"transcript_segments_count", "2"}, {"had_fatal_error", "false"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(h.call(c.command, c.args)), json(nullptr)) << c.command;
    // If a command sent nothing, this would return the previous case's event. The name check
    // catches that except between neighbours with the same event name, where the properties
    // differ.
    json sent = server.last();
    EXPECT_EQ(sent["event"], c.event) << c.command;
    EXPECT_EQ(sent["distinct_id"], "u-1") << c.command;
    json props = sent["properties"];
    EXPECT_EQ(props["app_version"], "0.4.3") << c.command;
    // Events from track_event go out without a timestamp and those of the other commands in the
    // table have one. The std::string makes this a comparison of text, not of two pointers.
    const bool stamped = std::string(c.command) != "track_event";
    EXPECT_EQ(props.contains("timestamp"), stamped) << c.command;
    // Both stamps have been checked by now, so they are removed to let the rest be compared
    // exactly, which also catches properties nobody asked for.
    props.erase("app_version");
    props.erase("timestamp");
    EXPECT_EQ(props, c.properties) << c.command;
  }
  // One event for each case plus the $identify, so a command that sent two would show up here.
  EXPECT_EQ(server.events().size(), cases.size() + 1);

  // A property map with a value that is not text is refused before the command runs.
  EXPECT_FALSE(h.call("track_event", {{"eventName", "bad"}, {"properties", {{"n", 1}}}}));
  EXPECT_EQ(server.events().size(), cases.size() + 1);
}

TEST_F(AnalyticsCommandsTest, SessionsAndSecondInitialisation) {
  answer(h.call("init_analytics"));
  answer(h.call("identify_user", {{"userId", "u-1"}}));
  json id = answer(h.call("start_analytics_session", {{"userId", "u-1"}}));
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 44u);
  EXPECT_EQ(server.last()["event"], "session_started");
  // session_started already names its own session, so the session must be open before the event is
  // built.
  EXPECT_EQ(server.last()["properties"]["session_id"], id);
  EXPECT_EQ(server.last()["properties"]["session_duration"], "0");
  EXPECT_EQ(answer(h.call("is_analytics_session_active")), true);
  clock->advance(90s);
  answer(h.call("end_analytics_session"));
  EXPECT_EQ(server.last()["event"], "session_ended");
  // 90 seconds stay "90": the duration is a plain count of seconds, not minutes and seconds.
  EXPECT_EQ(server.last()["properties"]["session_duration"], "90");
  EXPECT_EQ(answer(h.call("is_analytics_session_active")), false);

  // A second initialisation forgets the user: events are dropped until identify_user again.
  answer(h.call("init_analytics"));
  const auto count = server.events().size();
  // answer() expects success: dropping an event for want of a user is not an error to the caller,
  // and the warning below is the only trace.
  answer(h.call("track_feature_used", {{"featureName", "x"}}));
  EXPECT_EQ(server.events().size(), count);
  EXPECT_EQ(logs.count("Attempted to track event 'feature_used' before user identification"), 1u);

  answer(h.call("disable_analytics"));
  EXPECT_EQ(answer(h.call("is_analytics_enabled")), false);
  // After disabling, the same command fails outright, unlike the dropped event above, which was
  // answered as a success.
  EXPECT_FALSE(h.call("track_feature_used", {{"featureName", "x"}}));
}

// The client is its application's: a second application of the process sends nothing through the
// first's, and turning its own off leaves the first's on.
TEST_F(AnalyticsCommandsTest, EachApplicationHasItsOwnClient) {
  answer(h.call("init_analytics"));
  answer(h.call("identify_user", {{"userId", "u-1"}}));
  const auto sent = server.events().size();
  // A separate application in the same process, with neither seams nor init_analytics, so any
  // client it found could have come only from the first.
  test_support::CommandHarness second{commands::register_commands};
  EXPECT_EQ(answer(second.call("is_analytics_enabled")), false);
  // Comparing with std::unexpected checks the refusal and its text in one step.
  EXPECT_EQ(second.call("track_feature_used", {{"featureName", "x"}}), std::unexpected(json("Analytics client not initialized")));
  // Disabling succeeds even where no client was ever set up, and sends nothing.
  answer(second.call("disable_analytics"));
  EXPECT_EQ(server.events().size(), sent);

  EXPECT_EQ(answer(h.call("is_analytics_enabled")), true);
  answer(h.call("track_feature_used", {{"featureName", "x"}}));
  EXPECT_EQ(server.last()["event"], "feature_used");
}

TEST_F(AnalyticsCommandsTest, EmptyKeySendsNothing) {
  // SetUp has already registered seams with a key, so they come out before the keyless ones go in.
  // Both steps must precede init_analytics, which reads them.
  h.app().state().unmanage<AnalyticsSeams>();
  auto keyless = std::make_shared<AnalyticsSeams>(seams());
  keyless->api_key.clear();
  ASSERT_TRUE(h.app().state().manage(keyless));
  answer(h.call("init_analytics"));
  EXPECT_EQ(answer(h.call("is_analytics_enabled")), false);
  answer(h.call("identify_user", {{"userId", "u-1"}}));
  // Initialised without a key differs from not initialised: the command succeeds and sends
  // nothing, where an empty slot would have refused it.
  answer(h.call("track_analytics_enabled"));
  EXPECT_EQ(server.events().size(), 0u);
}

}  // namespace
}  // namespace app_lib::analytics
