// Recording extras: loading one meeting's bundle, the JSON written to the pages and read back from
// them (strictly), the consent tally, and the calendar event link.

#include "database/repositories/recording_extras.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/repositories/calendar_event_link.h"
#include "row_fixture.h"

namespace {
namespace recording_extras_test {

using namespace brisel_core::database;
using namespace brisel_core::database::repositories::recording_extras;
using row_test::ok;

// Checks how a meeting's extras and its calendar link travel between tables, structs and JSON. The
// store tests write rows with plain SQL, so that they can also hold values the program would not
// write, and read them back through the repository's load. The parser, tally and link rules are
// tested on values alone, without a database. Most results are compared as complete JSON or error
// text, so a change in field order, number format or wording shows up as a failure.
class RecordingExtrasLoad : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("m1");
  }
  // The participants text goes into the column exactly as given, which lets a test store a list
  // that is not valid JSON.
  void consent(std::string_view participants, int strict = 0) {
    run("INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, strict, participants) "
        "VALUES ('m1', '2026-07-20 10:00', 'EU', 'da', 'We are recording.', 'x', ?, ?)",
        {strict, participants});
  }
  std::string loaded() { return ok(RecordingExtrasRepository::load(pool(), "m1")).to_json(); }
};

// A meeting with no extras and a meeting that does not exist both give the empty bundle, not an
// error.
TEST_F(RecordingExtrasLoad, LoadsEachTableInItsOrder) {
  EXPECT_EQ(loaded(), R"({"consent":null,"markers":[],"gaps":[],"notes":[]})");
  consent("[]");
  // The times run against the order of ids and of insertion, so only sorting by t gives 2, 10,
  // 30.5.
  for (auto [id, t] : {std::pair{"k1", 30.5}, std::pair{"k2", 2.0}, std::pair{"k3", 10.0}}) {
    run("INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES (?, 'm1', ?, 'x')", {id, t});
  }
  run("INSERT INTO meeting_gaps (id, meeting_id, t, duration, reason, created_at) VALUES ('g2', 'm1', 40, 5.25, 'call', 'x'), "
      "('g1', 'm1', 3, 1, 'phone', 'x')");
  // Notes sort by t, and by created_at where t is equal: n4 and n1 are both at 5, and n4 was
  // created a second earlier. A negative t goes last, so n2 ends the list although it has both the
  // lowest t and the earliest created_at.
  run("INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES ('n1', 'm1', 5, 'second five', '2026-07-20T10:00:02Z'), "
      "('n2', 'm1', -3, 'no time', '2026-07-20T10:00:00Z'), ('n3', 'm1', 0, 'start', '2026-07-20T10:00:03Z'), "
      "('n4', 'm1', 5, 'first five', '2026-07-20T10:00:01Z')");
  EXPECT_EQ(loaded(),
            R"({"consent":{"announcedAt":"2026-07-20 10:00","region":"EU","language":"da","wording":"We are recording.","strict":false,"participants":[]},)"
            R"("markers":[{"t":2.0},{"t":10.0},{"t":30.5}],)"
            R"("gaps":[{"t":3.0,"duration":1.0,"reason":"phone"},{"t":40.0,"duration":5.25,"reason":"call"}],)"
            R"("notes":[{"t":0.0,"text":"start"},{"t":5.0,"text":"first five"},{"t":5.0,"text":"second five"},{"t":-3.0,"text":"no time"}]})");
  EXPECT_EQ(ok(RecordingExtrasRepository::load(pool(), "meeting-nobody")).to_json(), R"({"consent":null,"markers":[],"gaps":[],"notes":[]})");
}

// The list is read as a whole or not at all: one entry without "agreed", a repeated key, a 1 in
// place of true or text after the closing bracket leaves no participants. The first case shows
// that an entry may be an object or an array of its values in order.
TEST_F(RecordingExtrasLoad, ADamagedParticipantListCostsOnlyTheList) {
  struct Case {
    std::string_view stored;
    std::size_t participants;
  };
  for (const Case& c : {Case{R"([{"name":"Ann","agreed":true},["Bo",false]])", 2}, Case{R"([{"name":"Ann"}])", 0}, Case{"not json", 0},
                        Case{R"([{"name":"Ann","agreed":true}] x)", 0}, Case{"", 0}, Case{R"({"name":"Ann","agreed":true})", 0},
                        Case{R"([{"name":"Ann","agreed":true,"agreed":false}])", 0}, Case{R"([{"name":"Ann","agreed":1}])", 0}}) {
    // Leaves the new row as the only consent record, so load cannot pick up the one from the case
    // before.
    run("DELETE FROM meeting_consent");
    consent(c.stored, 1);
    const auto extras = ok(RecordingExtrasRepository::load(pool(), "m1"));
    ASSERT_TRUE(extras.consent) << c.stored;
    // Stored as 1 for this check: a record rebuilt from defaults would say false.
    EXPECT_TRUE(extras.consent->strict);
    EXPECT_EQ(extras.consent->wording, "We are recording.");
    EXPECT_EQ(extras.consent->participants.size(), c.participants) << c.stored;
  }
}

// Unlike a damaged participant list, a marker time that is not a number is not skipped. SQLite
// cannot turn 'soon' into a number and keeps it as text, and reading it as one fails the load.
TEST_F(RecordingExtrasLoad, AnUnreadableRowFailsTheWholeLoad) {
  run("INSERT INTO meeting_markers (id, meeting_id, t, created_at) VALUES ('k1', 'm1', 'soon', 'x')");
  const auto failed = RecordingExtrasRepository::load(pool(), "m1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("error occurred while decoding column")) << failed.error().display();
}

// What the pages send back, and what it reads as: the bundle written again, or the error.
TEST(RecordingExtrasJson, ReadsWhatThePagesSendStrictly) {
  // The result column holds either the bundle written out again or the error text, so accepted and
  // refused input share one table.
  struct Case {
    std::string_view sent;
    std::string_view result;
  };
  const std::string_view kEmpty = R"({"consent":null,"markers":[],"gaps":[],"notes":[]})";
  for (const Case& c : {
           // A struct may come as an object or as an array in field order. Unknown keys are
           // ignored, and names are case-sensitive, so "Markers" counts as unknown. A missing list
           // or a missing "strict" takes its default, but an explicit null is accepted only for
           // "consent". Whole numbers are accepted for times and come back as 12.0. The top-level
           // array may leave out trailing lists, while a gap needs exactly three elements.
           Case{R"({"notes":[{"t":12,"text":"hi"}]})", R"({"consent":null,"markers":[],"gaps":[],"notes":[{"t":12.0,"text":"hi"}]})"},
           Case{R"({"consent":{"announcedAt":"a","region":"r","language":"l","wording":"w"}})",
                R"({"consent":{"announcedAt":"a","region":"r","language":"l","wording":"w","strict":false,"participants":[]},"markers":[],"gaps":[],"notes":[]})"},
           Case{R"({"consent":["a","r","l","w",true,[["Ann",true]]],"extra":{"ignored":[1,2]}})",
                R"({"consent":{"announcedAt":"a","region":"r","language":"l","wording":"w","strict":true,"participants":[{"name":"Ann","agreed":true}]},"markers":[],"gaps":[],"notes":[]})"},
           Case{R"([null,[[3.5]],[[1,2,"call"]]])", R"({"consent":null,"markers":[{"t":3.5}],"gaps":[{"t":1.0,"duration":2.0,"reason":"call"}],"notes":[]})"},
           Case{R"({"consent":null,"Markers":[{"t":1}]})", kEmpty},
           Case{"  {}  ", kEmpty},
           Case{R"({"consent":{"announcedAt":"a","region":"r","language":"l"}})", "missing field `wording`"},
           Case{R"({"consent":{"announced_at":"a","region":"r","language":"l","wording":"w"}})", "missing field `announcedAt`"},
           Case{R"({"consent":{"announcedAt":"a","region":"r","language":"l","wording":"w","participants":[{"name":"Ann"}]}})", "missing field `agreed`"},
           Case{R"({"consent":{"announcedAt":"a","region":"r","language":"l","wording":"w","strict":null}})", "invalid type: null, expected a boolean"},
           Case{R"({"markers":null})", "invalid type: null, expected a sequence"},
           Case{R"({"markers":[{"t":1},{"t":"2"}]})", R"(invalid type: string "2", expected f64)"},
           Case{R"({"notes":[{"t":1,"text":null}]})", "invalid type: null, expected a string"},
           Case{R"({"gaps":[[1,2]]})", "invalid length 2, expected struct Gap with 3 elements"},
           Case{R"({"gaps":[[1,2,"call",4]]})", "invalid length 4, expected fewer elements in array"},
           Case{R"([null,[],[],[],[]])", "invalid length 5, expected fewer elements in array"},
           Case{R"({"markers":[],"markers":[]})", "duplicate field `markers`"},
           Case{R"({"notes":[{"t":1,"text":"a","t":2}]})", "duplicate field `t`"},
           Case{"5", "invalid type: integer `5`, expected struct RecordingExtras"},
           Case{R"({"consent":"yes"})", R"(invalid type: string "yes", expected struct ConsentRecord)"},
           Case{R"({"markers":[true]})", "invalid type: boolean `true`, expected struct Marker"},
           Case{R"({"notes":[{"t":1e999,"text":"far"}]})", "number overflow parsing '1e999'"},
       }) {
    auto read = RecordingExtras::parse(c.sent);
    EXPECT_EQ(read ? read->to_json() : read.error(), c.result) << c.sent;
  }
  // Only the refusal is checked here, not its wording: text after the value, input that ends
  // early, and no input at all.
  for (std::string_view broken : {"{} x", "{\"notes\":[", ""}) EXPECT_FALSE(RecordingExtras::parse(broken)) << broken;
}

TEST(RecordingExtrasJson, HostileInputIsAnErrorNotACrash) {
  // The nesting sits under an unknown key, so it has to be skipped and not merely refused.
  // Skipping it with one call per level would need 100,000 stack frames.
  const std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  EXPECT_EQ(RecordingExtras::parse(deep)->to_json(), R"({"consent":null,"markers":[],"gaps":[],"notes":[]})");
  const std::string nul_text = std::string(R"({"notes":[{"t":1,"text":"a)") + std::string("\\u0000") + R"(b"}]})";
  // The length is given because a plain literal would end at the NUL and compare as just "a". The
  // escaped NUL must arrive as a real character with the "b" still behind it.
  EXPECT_EQ(RecordingExtras::parse(nul_text)->notes.at(0).text, std::string("a\0b", 3));

  // Through nlohmann's conversion, as the IPC argument reader calls it: the reader's text arrives.
  try {
    (void)nlohmann::json::parse(R"({"gaps":[{"t":1}]})").get<RecordingExtras>();
    // Reached only when get() does not throw.
    ADD_FAILURE() << "a gap without its duration was read";
  } catch (const nlohmann::json::exception& e) {
    // Only the end is compared, since nlohmann puts its own prefix in front of the message.
    EXPECT_TRUE(std::string_view(e.what()).ends_with("missing field `duration`")) << e.what();
  }
  // Takes a note through both conversions, from JSON and back. JSON values are compared here, not
  // text, so spacing and key order play no part.
  EXPECT_EQ(nlohmann::json(nlohmann::json::parse(R"({"t":4,"text":"x"})").get<TypedNote>()), nlohmann::json::parse(R"({"t":4.0,"text":"x"})"));
}

// No participants means no line at all, which is different from an empty one. The names in
// brackets are those who agreed, so with 0 of 2 the brackets disappear as well. Names are printed
// as stored: " Dee " keeps its spaces, hence the two after the colon.
TEST(ConsentTally, OneLineOfWhoAgreed) {
  struct Case {
    std::vector<ConsentParticipant> participants;
    std::optional<std::string> tally;
  };
  for (const Case& c : {Case{{}, std::nullopt}, Case{{{"Ann", true}, {"Bo", true}}, "Everyone agreed: Ann, Bo"},
                        Case{{{"Ann", true}, {"Bo", false}, {"Cy", false}}, "Agreed: 1 of 3 (Ann) \u00B7 Did not agree: Bo, Cy"},
                        Case{{{"Ann", false}, {"Bo", false}}, "Agreed: 0 of 2 \u00B7 Did not agree: Ann, Bo"},
                        Case{{{" Dee ", false}}, "Agreed: 0 of 1 \u00B7 Did not agree:  Dee "}}) {
    ConsentRecord record;
    record.participants = c.participants;
    EXPECT_EQ(record.tally(), c.tally);
  }
}

// The id is trimmed, and the source is trimmed and lower-cased before it is compared with the
// known ones. An id of 1,024 characters still passes and 1,025 does not; one made of spaces is
// empty after trimming and is refused.
TEST(CalendarEventLinkRules, ParseTrimsAndChecks) {
  const auto link = CalendarEventLink::parse("  evt-1 \n", " Google ");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->id, "evt-1");
  EXPECT_EQ(link->source, "google");
  EXPECT_TRUE(link->attendees.empty());
  EXPECT_TRUE(CalendarEventLink::parse(std::string(1'024, 'x'), "microsoft"));
  EXPECT_TRUE(CalendarEventLink::parse("e", "APPLE"));
  for (auto [id, source] : {std::pair{std::string(1'025, 'x'), "google"}, std::pair{std::string("   "), "google"}, std::pair{std::string("e"), "yahoo"},
                            std::pair{std::string("e"), ""}}) {
    // Prints the length of the id, as one of them is over a thousand characters long.
    EXPECT_FALSE(CalendarEventLink::parse(id, source)) << id.size() << " " << source;
  }
}

TEST(CalendarEventLinkRules, AttendeesAreCleanedDeduplicatedAndCapped) {
  const auto link = *CalendarEventLink::parse("e", "google");
  // After trimming, the name is 119 letters, a space and 30 more letters. A cut at 120 would end
  // on that space, and the expected name has 119 letters with no space behind them.
  const std::string long_name = "  " + std::string(119, 'L') + " " + std::string(30, 'z');
  auto cleaned = link.with_attendees({"Ann", "ann", "", "   ", long_name, "ÄRGER", "ärger", "Bo"}).attendees;
  // Duplicates are found without regard to case, also outside ASCII, and the first spelling stays:
  // "Ann" over "ann", "ÄRGER" over "ärger". Blank names are dropped.
  EXPECT_EQ(cleaned, (std::vector<std::string>{"Ann", std::string(119, 'L'), "ÄRGER", "Bo"}));

  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("Person " + std::to_string(i));
  cleaned = link.with_attendees(thirty).attendees;
  ASSERT_EQ(cleaned.size(), 20u);
  // The cap keeps the first twenty, Person 0 to Person 19, in the order given.
  EXPECT_EQ(cleaned.back(), "Person 19");
  std::string json;
  // with_attendees leaves link itself as it was, so the lists from the calls above do not show up
  // in this JSON.
  link.with_attendees({"Ann", "Bo \"B\""}).write_json(json);
  EXPECT_EQ(json, R"({"id":"e","source":"google","attendees":["Ann","Bo \"B\""]})");
}

class CalendarEventLinkStore : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("m1");
  }
  // Reads the column directly, not through load, which cleans the list. This way the test sees the
  // exact JSON stored and can tell a NULL from an empty list.
  std::optional<std::string> stored_attendees() {
    return ok(read_one<std::optional<std::string>>("SELECT calendar_attendees FROM meetings WHERE id = 'm1'", {},
                                                   +[](const Row& r) { return r.optional_text("calendar_attendees"); }));
  }
};

TEST_F(CalendarEventLinkStore, StoresAndLoadsTheLink) {
  // Having no link is a normal answer and not an error, both for a meeting without one and for a
  // meeting that does not exist.
  EXPECT_EQ(ok(CalendarEventLink::load(pool(), "m1")), std::nullopt);
  EXPECT_EQ(ok(CalendarEventLink::load(pool(), "meeting-nobody")), std::nullopt);

  const auto link = CalendarEventLink::parse("evt", "microsoft")->with_attendees({"Ann", "Bo"});
  ok(CalendarEventLink::store(pool(), "m1", link));
  EXPECT_EQ(stored_attendees(), R"(["Ann","Bo"])");
  auto loaded = ok(CalendarEventLink::load(pool(), "m1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->id, "evt");
  EXPECT_EQ(loaded->attendees, (std::vector<std::string>{"Ann", "Bo"}));

  // Storing replaces the whole link: one without attendees sets the column to NULL, so the earlier
  // list does not linger. The id and source written here also stay in place for the cases below,
  // which change only the attendees.
  ok(CalendarEventLink::store(pool(), "m1", *CalendarEventLink::parse("evt", "apple")));
  EXPECT_EQ(stored_attendees(), std::nullopt);

  struct Case {
    std::string_view attendees;
    std::vector<std::string> loaded;
  };
  // Loading cleans the list again: the "[removed] 3" entry is dropped, and "  ann " is a duplicate
  // of "Ann" once trimmed. A number among the names, plain text or an object costs the whole list,
  // but the link itself still loads.
  for (const Case& c : {Case{R"(["Ann","[removed] 3","Bo","  ann "])", {"Ann", "Bo"}}, Case{R"(["Ann",5])", {}}, Case{"Ann, Bo", {}},
                        Case{R"({"0":"Ann"})", {}}}) {
    run("UPDATE meetings SET calendar_attendees = ? WHERE id = 'm1'", {c.attendees});
    EXPECT_EQ(ok(CalendarEventLink::load(pool(), "m1"))->attendees, c.loaded) << c.attendees;
  }
  // A stored link that no longer passes the checks is dropped, as is one half missing.
  run("UPDATE meetings SET calendar_source = 'yahoo' WHERE id = 'm1'");
  EXPECT_EQ(ok(CalendarEventLink::load(pool(), "m1")), std::nullopt);
  // The source is made valid again in the same statement, so the missing id alone is the reason
  // that no link comes back.
  run("UPDATE meetings SET calendar_source = 'google', calendar_event_id = NULL WHERE id = 'm1'");
  EXPECT_EQ(ok(CalendarEventLink::load(pool(), "m1")), std::nullopt);
}

}  // namespace recording_extras_test
}  // namespace
