// The upcoming events of a connected calendar through the commands, against both providers on
// 127.0.0.1: the request sent, the events kept and their page form, and the failures.
#include <gtest/gtest.h>

#include "calendar/commands.h"
#include "calendar/microsoft_commands.h"
#include "database/repositories/calendar.h"
#include "database/repositories/microsoft_calendar.h"
#include "sign_in_fixture.h"

namespace app_lib::calendar::test {
namespace {

using brisel_core::database::DateTimeUtc;
using brisel_core::database::to_json_text;
using brisel_core::database::repositories::calendar::CalendarRepository;
using brisel_core::database::repositories::calendar::NewConnection;
using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;
using namespace std::chrono_literals;

// Drives the upcoming-events commands at a fixed wall time and checks both ends: the request the
// fake provider receives and the JSON a page gets back. SetUp sets the clock and google_event
// places its events relative to it, so the expected times can be written out exactly. A connection
// has to be stored first, because without one the commands answer an empty list and send nothing.
// The provider's request record grows through a test, so later counts include the earlier calls.
class UpcomingTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // The 250 ms are there to show that fractions of a second survive, both in the query and in
    // the event times. The time is set before a test stores an expiry derived from now().
    clock->set_wall(std::chrono::sys_days{std::chrono::year{2026} / 5 / 4} + 9h + 30min + 250ms);
  }
  DateTimeUtc now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()); }
  brisel_core::database::Pool& pool() { return *db->pool(); }
  // valid_for sets how long the stored token still lasts. With an hour left it is sent as it is;
  // with 60 s left it is refreshed first.
  void connect_google(std::chrono::seconds valid_for = 1h) {
    ASSERT_TRUE(CalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"ada@example.com", "tok-stored", "tok-signin-refresh", now() + valid_for, "s", now()}));
  }
  void connect_microsoft() {
    // The capitals in the address differ from those in the event's attendee list, so leaving the
    // account out has to ignore case.
    ASSERT_TRUE(MicrosoftCalendarRepository::upsert_connection(
        pool(), *secrets, NewConnection{"Grace@Example.com", "tok-stored", "tok-signin-refresh", now() + 1h, "s", now()}));
  }
  // A Google event from `from` to `to` seconds after now.
  std::string google_event(const std::string& id, int from, int to, const std::string& extra = "") {
    // extra lands just before the closing brace, so it must start with a comma. A negative offset
    // lies in the past: from = -3600 gives 08:30:00.250.
    return R"({"id":")" + id + R"(","summary":"S )" + id + R"(","start":{"dateTime":")" + to_json_text(now() + std::chrono::seconds(from)) +
           R"("},"end":{"dateTime":")" + to_json_text(now() + std::chrono::seconds(to)) + R"("})" + extra + "}";
  }
  json ids(const json& events) {
    json out = json::array();
    for (const auto& e : events) out.push_back(e["id"]);
    return out;
  }
};

TEST_F(UpcomingTest, WithoutAConnectionTheListIsEmptyAndNothingIsAsked) {
  // Having no connection is a normal state and not an error. The limit is optional, so one call
  // leaves it out and the other passes it.
  EXPECT_EQ(answer(h.call("api_get_upcoming_calendar_events")), json::array());
  EXPECT_EQ(answer(h.call("api_get_upcoming_microsoft_calendar_events", {{"limit", 5}})), json::array());
  EXPECT_TRUE(provider.events_asked().empty());
}

TEST_F(UpcomingTest, GoogleRequestAndEventsKept) {
  connect_google();
  // Events are kept by their end: "ended" finished one second ago and is dropped, while
  // "under-way" began an hour ago but has 600 s left and stays. The nextPageToken is not followed,
  // as the single request checked below shows.
  provider.google_events.body =
      R"({"nextPageToken":"more","items":[)" + google_event("ended", -3600, -1) + "," +
      google_event("under-way", -3600, 600,
                   R"(,"htmlLink":"https://cal/u","hangoutLink":"https://meet/u","location":" Room ",
                      "attendees":[{"email":"ada@example.com","displayName":"Ada","self":true},{"email":"b@x.org","displayName":"  "},
                                   {"email":"c@x.org","displayName":" Cy "},{"email":"d@x.org"}])") +
      "," + google_event("next", 600, 1200) + "," + google_event("later", 1800, 2400) + "," + google_event("last", 3000, 3600) + "]}";

  const json events = answer(h.call("api_get_upcoming_calendar_events"));
  ASSERT_TRUE(events.is_array()) << events;
  EXPECT_EQ(ids(events), (json{"under-way", "next", "later"}));  // the default limit of 3
  // The self entry is left out of the attendees. A blank or missing display name gives the
  // address, while " Cy " keeps its spaces, as does the location.
  EXPECT_EQ(events[0], (json{{"id", "under-way"},
                             {"source", "google"},
                             {"summary", "S under-way"},
                             {"start", "2026-05-04T08:30:00.250Z"},
                             {"end", "2026-05-04T09:40:00.250Z"},
                             {"calendar_link", "https://cal/u"},
                             {"meeting_link", "https://meet/u"},
                             {"location", " Room "},
                             {"attendees", {"b@x.org", " Cy ", "d@x.org"}}}));
  // Absent links and places are sent as explicit nulls and not left out. events is const, and
  // indexing a const json with a missing key is undefined, so these lines rely on the keys being
  // there.
  EXPECT_EQ(events[1]["calendar_link"], json(nullptr));
  EXPECT_EQ(events[1]["meeting_link"], json(nullptr));
  EXPECT_EQ(events[1]["location"], json(nullptr));
  EXPECT_EQ(events[1]["attendees"], json::array());

  const auto asked = provider.events_asked();
  ASSERT_EQ(asked.size(), 1u);
  // The window runs 14 days from now, 4 May to 18 May, with the fraction kept. The plus sign of
  // the offset is sent as %2B, since a bare plus in a query may be read as a space.
  EXPECT_EQ(asked[0].target,
            "/calendar/v3/calendars/primary/events?timeMin=2026-05-04T09%3A30%3A00.250%2B00%3A00"
            "&timeMax=2026-05-18T09%3A30%3A00.250%2B00%3A00&singleEvents=true&orderBy=startTime");
  EXPECT_EQ(asked[0].authorization, "Bearer tok-stored");
  EXPECT_EQ(asked[0].prefer, "");

  struct Case {
    json limit;
    json expected;
  };
  // A null limit acts like a missing one and gives 3. With 1000 the four events that have not
  // ended come back, and "ended" is still filtered out.
  for (const auto& c : {Case{nullptr, {"under-way", "next", "later"}}, Case{0, json::array()}, Case{1, {"under-way"}},
                        Case{1000, {"under-way", "next", "later", "last"}}}) {
    EXPECT_EQ(ids(answer(h.call("api_get_upcoming_calendar_events", {{"limit", c.limit}}))), c.expected) << c.limit;
  }
  // One call before the loop and four in it make five.
  EXPECT_EQ(provider.events_asked().size(), 5u) << "a limit of 0 still asks";
  // A negative limit makes the command fail; it is not treated as 0.
  EXPECT_FALSE(h.call("api_get_upcoming_calendar_events", {{"limit", -1}}));
}

TEST_F(UpcomingTest, MicrosoftRequestAndAccountLeftOut) {
  connect_microsoft();
  // "gone" ends at 09:30:00.25, the same instant as the clock's .250, which puts it exactly on the
  // boundary. The two events also write their fractions with different numbers of digits.
  provider.graph_events.body = R"({"value":[{"id":"m1","subject":"Sync","start":{"dateTime":"2026-05-04T10:00:00.0000000"},
      "end":{"dateTime":"2026-05-04T11:00:00.0000000"},"onlineMeeting":{"joinUrl":"https://teams/j"},
      "attendees":[{"emailAddress":{"name":"Grace","address":"grace@example.COM"}},{"emailAddress":{"name":"","address":"e@x.org"}}]},
      {"id":"gone","start":{"dateTime":"2026-05-04T08:00:00"},"end":{"dateTime":"2026-05-04T09:30:00.25"}}]})";
  const json events = answer(h.call("api_get_upcoming_microsoft_calendar_events"));
  ASSERT_TRUE(events.is_array()) << events;
  ASSERT_EQ(events.size(), 1u) << "an event that ends exactly now is over";
  EXPECT_EQ(events[0]["source"], "microsoft");
  // The provider's text has seven zeros and no zone. It is read as UTC and written back with a Z
  // and without the empty fraction.
  EXPECT_EQ(events[0]["start"], "2026-05-04T10:00:00Z");
  EXPECT_EQ(events[0]["meeting_link"], "https://teams/j");
  // Grace is recognised despite the different capitals, and the empty name of the other attendee
  // is replaced by the address.
  EXPECT_EQ(events[0]["attendees"], json{"e@x.org"});

  const auto asked = provider.events_asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target,
            "/v1.0/me/calendarView?startDateTime=2026-05-04T09%3A30%3A00.250%2B00%3A00"
            "&endDateTime=2026-05-18T09%3A30%3A00.250%2B00%3A00");
  EXPECT_EQ(asked[0].prefer, R"(outlook.timezone="UTC")");
  EXPECT_EQ(asked[0].authorization, "Bearer tok-stored");
}

TEST_F(UpcomingTest, FailuresAreReportedAsText) {
  connect_google();
  connect_microsoft();
  provider.google_events = {401, R"({"error":"nope"})"};
  EXPECT_EQ(answer(h.call("api_get_upcoming_calendar_events")), json({"err", "Google Calendar API returned status 401 Unauthorized"}));
  // The status is fine here, but value is null where a list belongs. That counts as an unreadable
  // reply and not as an empty calendar.
  provider.graph_events = {200, R"({"value":null})"};
  const json unreadable = answer(h.call("api_get_upcoming_microsoft_calendar_events"));
  EXPECT_TRUE(unreadable[1].get<std::string>().starts_with("Failed to parse Microsoft Calendar response: ")) << unreadable;

  // The shorter timeout keeps the test quick: with the replies held back, each call below has to
  // run into it.
  h.app().state().get<CalendarSeams>()->request_timeout = 300ms;
  provider.hold_events(true);
  for (const char* name : {"api_get_upcoming_calendar_events", "api_get_upcoming_microsoft_calendar_events"}) {
    const json silent = answer(h.call(name));
    const std::string expected = std::string(name).find("microsoft") != std::string::npos ? "Failed to reach Microsoft Calendar: "
                                                                                             : "Failed to reach Google Calendar: ";
    // This has to stop the test on a mismatch, because the next line reads index 1 as a string and
    // get would throw on another type.
    ASSERT_EQ(silent[0], "err") << silent;
    EXPECT_TRUE(silent[1].get<std::string>().starts_with(expected)) << silent;
  }
  provider.hold_events(false);
}

TEST_F(UpcomingTest, ATokenDueForRefreshIsRefreshedOnce) {
  // A token with 60 s left is not yet expired but already counts as due.
  connect_google(60s);
  ASSERT_TRUE(answer(h.call("api_get_upcoming_calendar_events")).is_array());
  ASSERT_TRUE(answer(h.call("api_get_upcoming_calendar_events")).is_array());
  // Two calls, one form posted: the first call stores the new token and the second finds it, so
  // both event requests carry tok-access-2.
  EXPECT_EQ(provider.forms().size(), 1u);
  const auto asked = provider.events_asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].authorization, "Bearer tok-access-2");
  EXPECT_EQ(asked[1].authorization, "Bearer tok-access-2");
}

}  // namespace
}  // namespace app_lib::calendar::test
