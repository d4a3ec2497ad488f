// Attendee suggestions for a recorded meeting through the commands, against both providers on
// 127.0.0.1: the window asked for, the event chosen, and what is offered.
#include <gtest/gtest.h>

#include "database/repositories/calendar.h"
#include "database/repositories/microsoft_calendar.h"
#include "sign_in_fixture.h"

namespace app_lib::calendar::test {
namespace {

using brisel_core::database::DateTimeUtc;
using brisel_core::database::repositories::calendar::CalendarRepository;
using brisel_core::database::repositories::calendar::NewConnection;
using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;
using namespace std::chrono_literals;

// Checks how the suggestion commands turn a stored meeting row into a calendar query, and the
// reply into a list of people. A test writes the meeting with plain SQL, stores an account through
// the repositories, puts a canned reply on the fake provider and compares the command's JSON
// answer. Row and connection have to be in place before the call, since without either of them the
// answer is null and no request goes out. The provider also records the requests it gets, which is
// how the time window is checked.
class SuggestionsTest : public SignInTest {
 protected:
  DateTimeUtc now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()); }
  brisel_core::database::Pool& pool() { return *db->pool(); }
  void connect_google() {
    ASSERT_TRUE(CalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"ada@example.com", "tok-stored", "tok-signin-refresh", now() + 1h, "s", now()}));
  }
  void connect_microsoft() {
    ASSERT_TRUE(MicrosoftCalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"grace@example.com", "tok-stored", "tok-signin-refresh", now() + 1h, "s", now()}));
  }
  void exec(std::string_view sql) {
    auto conn = pool().acquire();
    // ASSERT_TRUE leaves this helper before conn is dereferenced, but the calling test goes on
    // after it.
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_script(sql);
    // The message is built only when the assertion fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(done) << done.error().display();
  }
  // A meeting recorded from `started` to `ended` (SQL literals, NULL allowed).
  void meeting(const std::string& id, const std::string& started, const std::string& ended) {
    // id gets its quotes here, while started and ended bring their own, which lets a test pass a
    // bare NULL.
    exec("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at) VALUES ('" + id +
         "', 'M', '2026-05-04T08:00:00+00:00', '2026-05-04T08:00:00+00:00', " + started + ", " + ended + ")");
  }
  json google(const std::string& id) { return answer(h.call("api_get_calendar_attendee_suggestions", {{"meetingId", id}})); }
  json microsoft(const std::string& id) {
    return answer(h.call("api_get_microsoft_calendar_attendee_suggestions", {{"meetingId", id}}));
  }
  static std::string event(const std::string& summary, const std::string& start, const std::string& end, const std::string& attendees) {
    // attendees goes in as raw JSON and has to be a complete array. The other three land between
    // quotes unescaped, so they must hold no quote or backslash.
    return R"({"summary":")" + summary + R"(","start":{"dateTime":")" + start + R"("},"end":{"dateTime":")" + end +
           R"("},"attendees":)" + attendees + "}";
  }
};

TEST_F(SuggestionsTest, NoSuggestionWithoutTimesConnectionOrMeeting) {
  meeting("open", "'2026-05-04T10:00:00+01:00'", "NULL");
  meeting("odd", "'yesterday'", "'2026-05-04T10:30:00+01:00'");
  meeting("ok", "'2026-05-04T10:00:00+01:00'", "'2026-05-04T10:30:00+01:00'");
  connect_google();
  connect_microsoft();
  // "open" has no end, "odd" has a start that is not a time, and "missing" has no row. Both
  // accounts are connected, so the null comes from the meeting alone.
  for (const char* id : {"open", "odd", "missing"}) {
    EXPECT_EQ(google(id), json(nullptr)) << id;
    EXPECT_EQ(microsoft(id), json(nullptr)) << id;
  }
  EXPECT_TRUE(provider.events_asked().empty());
  // An empty id is an error, unlike an unknown one. Errors arrive as ["err", text], hence index 1.
  EXPECT_TRUE(google("")[1].get<std::string>().starts_with("Failed to load meeting: ")) << google("");

  // "ok" has two readable times, so with the connection gone nothing else can account for the
  // null.
  ASSERT_TRUE(CalendarRepository::delete_connection(pool(), *secrets));
  EXPECT_EQ(google("ok"), json(nullptr));
  EXPECT_TRUE(provider.events_asked().empty());
}

TEST_F(SuggestionsTest, GoogleWindowMatchAndNames) {
  // 10:00 to 10:30 at +01:00: 09:00 to 09:30 UTC.
  meeting("m", "'2026-05-04T10:00:00+01:00'", "'2026-05-04T10:30:00+01:00'");
  connect_google();
  // Neither event overlaps the meeting's 09:00 to 09:30 UTC. The first ends at 08:51, nine minutes
  // before it; the second starts at 10:00, half an hour after it ends.
  provider.google_events.body =
      R"({"items":[)" +
      event("Nine before", "2026-05-04T08:30:00Z", "2026-05-04T08:51:00Z",
            R"([{"email":"ada@example.com","self":true},{"email":"bo@x.org"},{"email":"@lead"},{"email":"plain"},
                {"email":"em@x.org","displayName":""},{"email":"ada2@example.com","displayName":"Ada again","self":true}])") +
      "," + event("Later", "2026-05-04T10:00:00Z", "2026-05-04T11:00:00Z", R"([{"email":"z@x.org"}])") + "]}";
  EXPECT_EQ(google("m"), (json{{"event_summary", "Nine before"},
                               {"attendees",
                                {{{"name", "bo"}, {"email", "bo@x.org"}},
                                 {{"name", ""}, {"email", "@lead"}},
                                 {{"name", "plain"}, {"email", "plain"}},
                                 {{"name", ""}, {"email", "em@x.org"}}}},
                               {"self_attendee", {{"name", "ada"}, {"email", "ada@example.com"}}}}));
  const auto asked = provider.events_asked();
  ASSERT_EQ(asked.size(), 1u);
  // The window is the meeting with ten minutes added on each side: 09:00 becomes 08:50 and 09:30
  // becomes 09:40, both sent in UTC.
  EXPECT_EQ(asked[0].target,
            "/calendar/v3/calendars/primary/events?timeMin=2026-05-04T08%3A50%3A00%2B00%3A00"
            "&timeMax=2026-05-04T09%3A40%3A00%2B00%3A00&singleEvents=true&orderBy=startTime");

  // An overlapping event wins over a nearer start; only the account: an empty list and the self entry.
  provider.google_events.body = R"({"items":[)" +
                                event("Overlap", "2026-05-04T09:20:00Z", "2026-05-04T10:00:00Z",
                                      R"([{"email":"ada@example.com","displayName":"Ada","self":true}])") +
                                "]}";
  EXPECT_EQ(google("m"), (json{{"event_summary", "Overlap"},
                               {"attendees", json::array()},
                               {"self_attendee", {{"name", "Ada"}, {"email", "ada@example.com"}}}}));
  // No attendees, or no event: null.
  provider.google_events.body = R"({"items":[)" + event("Alone", "2026-05-04T09:00:00Z", "2026-05-04T09:30:00Z", "[]") + "]}";
  // This event has exactly the meeting's times, so the null is due to its empty list and not to a
  // poor match.
  EXPECT_EQ(google("m"), json(nullptr));
  provider.google_events.body = R"({"items":[]})";
  EXPECT_EQ(google("m"), json(nullptr));
}

TEST_F(SuggestionsTest, MicrosoftMarksTheAccountAndPassesFailuresOn) {
  meeting("m", "'2026-05-04T09:00:00Z'", "'2026-05-04T09:30:00Z'");
  connect_microsoft();
  provider.graph_events.body = R"({"value":[{"subject":"Sync","start":{"dateTime":"2026-05-04T09:00:00"},
      "end":{"dateTime":"2026-05-04T09:30:00"},"attendees":[{"emailAddress":{"name":"Grace","address":"GRACE@example.com"}},
      {"emailAddress":{"address":"kim@x.org"}}]}]})";
  EXPECT_EQ(microsoft("m"), (json{{"event_summary", "Sync"},
                                  {"attendees", {{{"name", "kim"}, {"email", "kim@x.org"}}}},
                                  {"self_attendee", {{"name", "Grace"}, {"email", "GRACE@example.com"}}}}));
  // The event times above carry no zone; this header asks for them in UTC.
  EXPECT_EQ(provider.events_asked()[0].prefer, R"(outlook.timezone="UTC")");

  // A provider failure has to come back as an error, so that it can be told apart from the null
  // that means no suggestion.
  provider.graph_events = {500, "{}"};
  EXPECT_EQ(microsoft("m"), json({"err", "Microsoft Graph calendarView returned status 500 Internal Server Error"}));
}

}  // namespace
}  // namespace app_lib::calendar::test
