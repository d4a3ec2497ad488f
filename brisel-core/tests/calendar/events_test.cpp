// The providers' event readers and the choice of the event a recording belongs to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/google_events.h"
#include "calendar/microsoft_events.h"
#include "calendar/types.h"
#include "database/date_time.h"

namespace {

namespace google = brisel_core::calendar::google;
namespace microsoft = brisel_core::calendar::microsoft;
using brisel_core::calendar::types::CalendarEvent;
using brisel_core::database::DateTimeUtc;
using brisel_core::database::parse_rfc3339;
using brisel_core::database::to_json_text;

// The parsed value is taken without a check, so the text must be a valid RFC 3339 instant with an
// offset; the literals below all are.
DateTimeUtc at(const std::string& text) { return *parse_rfc3339(text); }

// A Google event with a valid start and end and `extra` members ("," first).
std::string google_event(const std::string& id, const std::string& extra = "") {
  // No summary is written here, so a case can add its own through extra. A key the reader knows
  // must not appear twice, or the whole body fails to parse, as BodyShapes shows.
  return R"({"id":")" + id + R"(","start":{"dateTime":"2026-05-04T10:00:00Z"},"end":{"dateTime":"2026-05-04T11:00:00Z"})" + extra +
         "}";
}

// Each element is raw JSON and is joined as it stands, so a case can pass in a malformed event. No
// events give an empty items list.
std::string google_body(const std::vector<std::string>& events) {
  std::string body = R"({"kind":"calendar#events","items":[)";
  for (std::size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]}";
}

// A failed parse is recorded with EXPECT and not ASSERT, because ASSERT can't be used in a
// function that returns a value. The empty list returned then fails the caller's size check before
// anything is indexed.
std::vector<CalendarEvent> google_ok(const std::string& body) {
  auto events = google::parse_events(body);
  EXPECT_TRUE(events.has_value()) << body << "\n" << (events ? "" : events.error());
  return events ? *events : std::vector<CalendarEvent>{};
}

// Four events go in and two come out. The all-day event has date in place of dateTime, and the
// third has an end that is no time: both are dropped without failing the body. The first stays
// although its status is cancelled, unlike a cancelled Microsoft event.
TEST(CalendarGoogleEvents, ReadsEveryFieldAndDropsAllDayEvents) {
  const auto events = google_ok(google_body({
      R"({"id":"a","summary":"Plan","start":{"dateTime":"2026-05-04T10:00:00+02:00","timeZone":"Europe/Paris"},
          "end":{"dateTime":"2026-05-04T11:30:00.5+02:00"},"htmlLink":"https://cal/a","status":"cancelled",
          "attendees":[{"email":"Me@Example.com","displayName":"Me","self":true},{"email":"b@example.com"}],
          "location":"  Room 1 "})",
      R"({"id":"all-day","start":{"date":"2026-05-04"},"end":{"date":"2026-05-05"}})",
      R"({"start":{"dateTime":"2026-05-04T12:00:00Z"},"end":{"dateTime":"not a time"}})",
      google_event("last"),
  }));
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.id, "a");
  EXPECT_EQ(e.summary, "Plan");
  EXPECT_EQ(to_json_text(e.start), "2026-05-04T08:00:00Z");  // two hours east of UTC
  // The half second is kept and written with three digits. A finer fraction is written with nine,
  // as in the Microsoft test.
  EXPECT_EQ(to_json_text(e.end), "2026-05-04T09:30:00.500Z");
  EXPECT_EQ(e.calendar_link, "https://cal/a");
  // A location with visible text keeps its outer spaces; only one that is wholly blank reads as
  // none.
  EXPECT_EQ(e.location, "  Room 1 ");
  EXPECT_EQ(e.meeting_link, std::nullopt);
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0].email, "Me@Example.com");
  EXPECT_EQ(e.attendees[0].name, "Me");
  // Here the self flag in the body decides, not a comparison of addresses. An attendee without the
  // flag is not self.
  EXPECT_TRUE(e.attendees[0].is_self);
  EXPECT_EQ(e.attendees[1].name, std::nullopt);
  EXPECT_FALSE(e.attendees[1].is_self);
  // The events left keep their order in the body, and a missing summary reads as an empty text,
  // not as an error.
  EXPECT_EQ(events[1].id, "last");
  EXPECT_EQ(events[1].summary, "");
}

// The first entry point whose type is exactly "video" is the one that counts. When it has no uri,
// a later video is not tried: the hangout link is taken instead, and without that there is no
// meeting link.
TEST(CalendarGoogleEvents, MeetingLinkAndLocation) {
  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> meeting_link;
    std::optional<std::string> location;
  };
  // The blank location holds a tab and an ideographic space as JSON escapes, so it becomes white
  // space only once parsed, and Unicode spaces must count as blank. A null uri, location or
  // conferenceData is allowed and reads as absent.
  const std::vector<Case> cases = {
      {"phone before video",
       R"(,"hangoutLink":"https://hang","conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":"https://video"}]})",
       "https://video", std::nullopt},
      {"capital Video is not video",
       R"(,"hangoutLink":"https://hang","conferenceData":{"entryPoints":[{"entryPointType":"Video","uri":"https://video"}]})",
       "https://hang", std::nullopt},
      {"first video without uri",
       R"(,"hangoutLink":"https://hang","conferenceData":{"entryPoints":[{"entryPointType":"video"},{"entryPointType":"video","uri":"https://second"}]})",
       "https://hang", std::nullopt},
      {"first video uri null and no hangout",
       R"(,"conferenceData":{"entryPoints":[{"entryPointType":"video","uri":null},{"entryPointType":"video","uri":"https://second"}]})",
       std::nullopt, std::nullopt},
      {"conference data null", R"(,"conferenceData":null,"hangoutLink":"https://hang")", "https://hang", std::nullopt},
      {"blank location", ",\"location\":\" \\t \\u3000\"", std::nullopt, std::nullopt},
      {"empty location", R"(,"location":"")", std::nullopt, std::nullopt},
      {"null location", R"(,"location":null)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = google_ok(google_body({google_event("x", c.extra)}));
    // This stops the test before an empty list is indexed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].meeting_link, c.meeting_link);
    EXPECT_EQ(events[0].location, c.location);
  }
}

// One malformed event fails the whole body, whereas an event with an unreadable time is only
// dropped. A body without items is a valid empty answer.
TEST(CalendarGoogleEvents, BodyShapes) {
  struct Case {
    std::string body;
    bool ok;
    // Compared only for a body that should parse, so the refused cases leave it out.
    std::size_t count = 0;
  };
  // The refusals cover a known key given twice, a required member left out (an attendee's email,
  // an entry point's type, an event's start), null where a value or list is expected, text after
  // the closing brace, and a top level that is no object. Keys the reader does not know may even
  // repeat.
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"items":[]})", true},
      {" {\"items\":[]} \n", true},
      {R"({"items":[],"nextPageToken":"p","nextPageToken":"q"})", true},  // unlisted key given twice
      {google_body({google_event("x", R"(,"etag":"1","etag":"2")")}), true, 1},
      {R"({"items":[],"items":[]})", false},  // listed key given twice
      {google_body({google_event("x", R"(,"summary":"a","summary":"b")")}), false},
      {google_body({google_event("x", R"(,"attendees":[{"displayName":"No mail"}])")}), false},
      {google_body({google_event("x", R"(,"conferenceData":{"entryPoints":[{"uri":"https://v"}]})")}), false},
      {google_body({google_event("x", R"(,"attendees":[{"email":"a@b","self":null}])")}), false},
      {google_body({google_event("x", R"(,"attendees":null)")}), false},
      {google_body({google_event("x", R"(,"summary":null)")}), false},
      {google_body({R"({"end":{"dateTime":"2026-05-04T11:00:00Z"}})"}), false},  // start required
      {R"({"items":null})", false},
      {R"({"items":[]} x)", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto events = google::parse_events(c.body);
    // An ASSERT, because the next lines read either the value or the error, and each may be read
    // only in its own state.
    ASSERT_EQ(events.has_value(), c.ok) << (events ? "" : events.error());
    if (c.ok) EXPECT_EQ(events->size(), c.count);
    else EXPECT_TRUE(events.error().starts_with("Failed to parse Google Calendar response: ")) << events.error();
  }
}

// A Microsoft event with valid times and `extra` members ("," first).
std::string graph_event(const std::string& extra, const std::string& start = "2026-05-04T10:00:00.0000000") {
  // The time carries no offset and its zone stands in a separate member. A start with an offset or
  // a Z makes the reader drop the event, so the default has neither.
  return R"({"id":"m","subject":"Sync","start":{"dateTime":")" + start +
         R"(","timeZone":"UTC"},"end":{"dateTime":"2026-05-04T11:00:00.0000000","timeZone":"UTC"})" + extra + "}";
}

// Joins raw JSON as google_body does, but under value, the key that holds the events here.
std::string graph_body(const std::vector<std::string>& events) {
  std::string body = R"({"@odata.context":"x","value":[)";
  for (std::size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]}";
}

// Eight events go in and three come out: the first and the last two. Dropped are the all-day one,
// the cancelled one, the starts ending in Z or +00:00, and the start with a space in place of the
// T.
TEST(CalendarMicrosoftEvents, ReadsEventsDroppingAllDayCancelledAndZonedTimes) {
  const auto events = microsoft::parse_events(
      graph_body({
          graph_event(R"(,"webLink":"https://outlook/m","onlineMeeting":{"joinUrl":"https://teams/j"},"location":{"displayName":" Hall "},
              "isAllDay":false,"isCancelled":false,
              "attendees":[{"emailAddress":{"name":"Ann","address":"ANN@Example.COM"}},
                           {"emailAddress":{"address":" ann@example.com"}},
                           {"emailAddress":{"name":null,"address":"bob@example.com"}}])",
                      "2026-05-04T10:00:00.1234567"),
          graph_event(R"(,"isAllDay":true)"),
          graph_event(R"(,"isCancelled":true)"),
          graph_event("", "2026-05-04T10:00:00Z"),
          graph_event("", "2026-05-04T10:00:00+00:00"),
          graph_event("", "2026-05-04 10:00:00"),
          graph_event(R"(,"onlineMeeting":null,"location":{"displayName":""})", "2026-05-04T10:00:00"),
          graph_event(R"(,"onlineMeeting":{},"location":{})", "2026-05-04T10:00:00.1234567891"),
      }),
      "ann@example.com");
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 3u);
  const auto& e = (*events)[0];
  EXPECT_EQ(e.summary, "Sync");
  // Seven fractional digits come back as nine, so nothing finer than a millisecond is lost.
  EXPECT_EQ(to_json_text(e.start), "2026-05-04T10:00:00.123456700Z");
  EXPECT_EQ(e.calendar_link, "https://outlook/m");
  EXPECT_EQ(e.meeting_link, "https://teams/j");
  EXPECT_EQ(e.location, " Hall ");
  ASSERT_EQ(e.attendees.size(), 3u);
  EXPECT_EQ(e.attendees[0].email, "ANN@Example.COM");
  // Self is found by comparing the attendee's address with the one passed to parse_events,
  // ignoring case. The stored address keeps the spelling of the body.
  EXPECT_TRUE(e.attendees[0].is_self);
  EXPECT_FALSE(e.attendees[1].is_self);  // a leading space is not set aside
  EXPECT_EQ(e.attendees[2].name, std::nullopt);
  // The last two events show that null and an empty object both mean no meeting link, and that an
  // empty display name and an empty location object both mean no location.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ((*events)[i].meeting_link, std::nullopt);
    EXPECT_EQ((*events)[i].location, std::nullopt);
  }
  EXPECT_EQ(to_json_text((*events)[2].start), "2026-05-04T10:00:00.123456789Z");  // digits past the ninth dropped
}

// The two spellings differ in the case of É as well as of ASCII letters. Lower-casing ASCII alone
// would leave É and é unequal, and the user would not be recognised.
TEST(CalendarMicrosoftEvents, SelfUsesFullUnicodeLowerCasing) {
  const auto events =
      microsoft::parse_events(graph_body({graph_event(R"(,"attendees":[{"emailAddress":{"address":"ÉLODIE@Example.com"}}])")}),
                              "élodie@EXAMPLE.com");
  ASSERT_TRUE(events.has_value()) << events.error();
  EXPECT_TRUE((*events)[0].attendees[0].is_self);
}

TEST(CalendarMicrosoftEvents, BodyShapes) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t count = 0;
  };
  // A null isCancelled fails the body although a null onlineMeeting is accepted above. An attendee
  // needs both emailAddress and the address inside it, and a location must be an object, not a
  // text.
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"value":[]})", true},
      {graph_body({graph_event(R"(,"bodyPreview":"a","bodyPreview":"b")")}), true, 1},
      {R"({"value":[],"value":[]})", false},
      {graph_body({graph_event(R"(,"isAllDay":true,"isAllDay":false)")}), false},
      {graph_body({graph_event(R"(,"attendees":[{"emailAddress":{"name":"No address"}}])")}), false},
      {graph_body({graph_event(R"(,"attendees":[{"type":"required"}])")}), false},
      {graph_body({graph_event(R"(,"isCancelled":null)")}), false},
      {graph_body({graph_event(R"(,"location":"Room")")}), false},
      {graph_body({R"({"start":{"dateTime":"2026-05-04T10:00:00"},"end":{}})"}), false},  // dateTime required
      {R"({"value":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto events = microsoft::parse_events(c.body, "me@example.com");
    ASSERT_EQ(events.has_value(), c.ok) << (events ? "" : events.error());
    if (c.ok) EXPECT_EQ(events->size(), c.count);
    else EXPECT_TRUE(events.error().starts_with("Failed to parse Microsoft Calendar response: ")) << events.error();
  }
}

// Sets only the id and the times and leaves the other fields at their defaults. Both times go
// through at, so they must be valid.
CalendarEvent event(const std::string& id, const std::string& start, const std::string& end) {
  CalendarEvent e;
  e.id = id;
  e.start = at(start);
  e.end = at(end);
  return e;
}

// The recording runs from S to E, one hour. The event that shares the most whole seconds with it
// wins; when none shares even one, the event whose start is nearest to S wins, however far away it
// is.
TEST(CalendarMatching, BestMatchingEvent) {
  const auto S = at("2026-05-04T10:00:00Z");
  const auto E = at("2026-05-04T11:00:00Z");
  struct Case {
    const char* name;
    std::vector<CalendarEvent> events;
    std::optional<std::string> expected;
  };
  // Small shares 10 minutes (10:50 to 11:00) and big 40 (10:00 to 10:40). The tied pair share 30
  // minutes each. Grazing shares 0.9 s, which counts as 0, so distance decides: nearer starts 10
  // minutes from S, grazing almost 60. Before and after both start 60 minutes from S.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"one far event", {event("far", "2027-01-01T00:00:00Z", "2027-01-01T01:00:00Z")}, "far"},
      {"largest overlap",
       {event("small", "2026-05-04T10:50:00Z", "2026-05-04T12:00:00Z"), event("big", "2026-05-04T09:00:00Z", "2026-05-04T10:40:00Z")},
       "big"},
      {"tied overlaps: later wins",
       {event("first", "2026-05-04T09:00:00Z", "2026-05-04T10:30:00Z"), event("second", "2026-05-04T10:30:00Z", "2026-05-04T12:00:00Z")},
       "second"},
      {"overlap under a second counts as none",
       {event("nearer", "2026-05-04T09:50:00Z", "2026-05-04T09:55:00Z"),
        event("grazing", "2026-05-04T10:59:59.1Z", "2026-05-04T12:00:00Z")},
       "nearer"},
      {"equal distances: earlier wins",
       {event("before", "2026-05-04T09:00:00Z", "2026-05-04T09:30:00Z"), event("after", "2026-05-04T11:00:00Z", "2026-05-04T11:30:00Z")},
       "before"},
      {"distances truncated to seconds",
       // 1.9 s and 1.0 s before S both count as one second: a tie, so the first.
       {event("a", "2026-05-04T09:59:58.1Z", "2026-05-04T09:59:58.5Z"), event("b", "2026-05-04T09:59:59Z", "2026-05-04T09:59:59.5Z")},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* g = google::best_matching_event(c.events, S, E);
    const auto* m = microsoft::best_matching_event(c.events, S, E);
    // This compares addresses, so both providers must choose the very same element of c.events,
    // not just one with an equal id.
    EXPECT_EQ(g, m);
    if (!c.expected) {
      EXPECT_EQ(g, nullptr);
    } else {
      // Stops here on null, since the next line reads through the pointer.
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->id, *c.expected);
    }
  }
  // Instants at the far ends of the range must not wrap around.
  const std::vector<CalendarEvent> extremes = {event("old", "1678-01-01T00:00:00Z", "1678-01-01T01:00:00Z"),
                                               event("new", "2262-01-01T00:00:00Z", "2262-01-01T01:00:00Z")};
  // Neither event overlaps the recording, so distance decides: new starts 2 hours before it, old
  // about 584 years. A signed 64-bit count of nanoseconds reaches only about 292 years, so a plain
  // difference in that unit would overflow for old and could make it look nearer.
  EXPECT_EQ(google::best_matching_event(extremes, at("2262-01-01T02:00:00Z"), at("2262-01-01T03:00:00Z"))->id, "new");
}

}  // namespace
