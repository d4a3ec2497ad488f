// Tags (stored spelling, renames and deletes reaching meetings and destination rules) and the
// recording extras (the merge with the live journal, whole-save replacement, a failed save, the
// reading order and the live calendar link).
#include "api/session_commands_fixture.h"
#include "audio/recording/recording_extras.h"

namespace app_lib::api::test {
namespace {

using audio::recording_extras::MarkerChange;
using audio::recording_extras::NoteChange;

// Tags are matched without regard to case or surrounding spaces, but one spelling is stored.
// Meetings and webhooks hold that spelling as text, so a rename or delete has to reach both
// tables.
TEST_F(SessionApp, TagsKeepTheirStoredSpellingAndFollowRenamesAndDeletes) {
  meeting("m1");
  EXPECT_EQ(call("api_create_tag", {{"name", "  Work "}})["name"], "Work");
  EXPECT_EQ(call("api_create_tag", {{"name", "WORK"}})["name"], "Work") << "another case answers the stored tag";
  EXPECT_EQ(count("SELECT count(*) AS n FROM tags"), 1);
  EXPECT_EQ(call("api_set_meeting_tag", {{"meetingId", "m1"}, {"tag", "work"}})["name"], "Work");
  // Written straight into the table, so the rule exists before the renames below and must follow
  // them.
  exec("INSERT INTO webhooks (id, url, secret, event_types, created_at, updated_at, auto_tag) "
       "VALUES ('w1', 'http://127.0.0.1:9/', 's', '[]', '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00', 'Work')");

  // Kept whole, so the comparisons below also show that a rename leaves the creation time alone.
  const json created = call("api_list_tags")[0];
  EXPECT_EQ(call("api_rename_tag", {{"from", "work"}, {"to", "Work"}}), created) << "its own name: unchanged";
  // The new name matches the tag's own stored one apart from case. That must not count as a clash
  // with an existing tag, or the spelling could never be corrected.
  const json renamed = call("api_rename_tag", {{"from", "work"}, {"to", " WORK "}});
  EXPECT_EQ(renamed, json({{"name", "WORK"}, {"created_at", created["created_at"]}})) << "a change of case only";
  EXPECT_EQ(text("SELECT tag AS v FROM meetings WHERE id = 'm1'"), "WORK");
  EXPECT_EQ(text("SELECT auto_tag AS v FROM webhooks WHERE id = 'w1'"), "WORK");

  call("api_create_tag", {{"name", "Home"}});
  // Here the match is a different tag, so the rename is refused, and the message uses the stored
  // spelling "Home" instead of the "home" that was asked for.
  EXPECT_EQ(err(call("api_rename_tag", {{"from", "WORK"}, {"to", "home"}})), "There is already a tag called \"Home\"");
  // Both arguments are bad; the answer shows that the new name is checked before the old tag is
  // looked up.
  EXPECT_EQ(err(call("api_rename_tag", {{"from", "nothing"}, {"to", "  "}})), "A tag needs a name");
  EXPECT_EQ(err(call("api_rename_tag", {{"from", "nothing"}, {"to", "x"}})), "Tag not found");
  EXPECT_EQ(err(call("api_create_tag", {{"name", " "}})), "A tag needs a name");

  EXPECT_EQ(call("api_delete_tag", {{"name", " work "}}), json(true));
  // Deleting a tag that is already gone is answered with false, not with an error.
  EXPECT_EQ(call("api_delete_tag", {{"name", "work"}}), json(false));
  // The delete empties the references and leaves their rows: the meeting is still counted below.
  EXPECT_EQ(text("SELECT tag AS v FROM meetings WHERE id = 'm1'"), std::nullopt);
  EXPECT_EQ(text("SELECT auto_tag AS v FROM webhooks WHERE id = 'w1'"), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings"), 1);
}

// A meeting has at most one tag, and setting one replaces the last. A blank tag and a missing
// argument both clear it.
TEST_F(SessionApp, SettingAMeetingsTag) {
  meeting("m1");
  call("api_create_tag", {{"name", "Client"}});
  EXPECT_EQ(call("api_set_meeting_tag", {{"meetingId", "m1"}, {"tag", "CLIENT"}})["name"], "Client");
  EXPECT_EQ(text("SELECT tag AS v FROM meetings WHERE id = 'm1'"), "Client");
  EXPECT_EQ(call("api_set_meeting_tag", {{"meetingId", "m1"}, {"tag", "  "}}), json(nullptr));
  EXPECT_EQ(text("SELECT tag AS v FROM meetings WHERE id = 'm1'"), std::nullopt);
  // No such tag was created beforehand; setting an unknown name creates it.
  EXPECT_EQ(call("api_set_meeting_tag", {{"meetingId", "m1"}, {"tag", "Fresh"}})["name"], "Fresh");
  EXPECT_EQ(call("api_set_meeting_tag", {{"meetingId", "m1"}}), json(nullptr));
  // The tag is stored before the meeting is found missing, and that failure doesn't take it back.
  EXPECT_EQ(err(call("api_set_meeting_tag", {{"meetingId", "nope"}, {"tag", "Ghost"}})),
            "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(count("SELECT count(*) AS n FROM tags WHERE name = 'Ghost'"), 1) << "the tag named stays";
}

TEST_F(SessionApp, TagListIsByCreationThenName) {
  // "b" and "a" share a creation time and "b" is inserted first, so "a" coming before it below can
  // only be the order by name.
  exec("INSERT INTO tags (name, created_at) VALUES ('b', '2026-01-02T00:00:00+00:00'), ('c', '2026-01-01T00:00:00+00:00'), "
       "('a', '2026-01-02T00:00:00+00:00')");
  std::vector<std::string> names;
  for (const auto& tag : call("api_list_tags")) names.push_back(tag["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  // The time is stored with +00:00 and answered with Z.
  EXPECT_EQ(call("api_list_tags")[0], json({{"name", "c"}, {"created_at", "2026-01-01T00:00:00Z"}}));
}

TEST_F(SessionApp, NotesAfterTheMeeting) {
  meeting("m1");
  // A time of -1 marks a note typed after the meeting, with no place in the recording. Spaces and
  // line breaks around the text are cut off.
  EXPECT_EQ(call("api_add_session_note", {{"meetingId", "m1"}, {"text", "  call Bo back \n"}}), json({{"t", -1.0}, {"text", "call Bo back"}}));
  EXPECT_EQ(err(call("api_add_session_note", {{"meetingId", "m1"}, {"text", " \t "}})), "The note is empty");
  EXPECT_EQ(count("SELECT count(*) AS n FROM meeting_typed_notes"), 1);
}

// The live journal and the page may both hold the same marker or note. The save merges the two
// without doubling them and then empties the journal, so nothing is taken in twice.
TEST_F(SessionApp, SavingExtrasTakesInTheLiveJournalOnce) {
  meeting("m1");
  const fs::path live = h.root() / "live";
  fs::create_directories(live);
  // The journal's times differ from the page's by half a millisecond or less: 5.0004 against 5.0,
  // and 10.0005 against 10.0. The note at 20.0 is in the journal only.
  audio::recording_extras::record(h.app(), live, MarkerChange{5.0004});
  audio::recording_extras::record(h.app(), live, NoteChange{10.0005, "decide"});
  audio::recording_extras::record(h.app(), live, NoteChange{20.0, "from the recording"});
  ASSERT_TRUE(fs::exists(live / "extras-journal.json"));

  // " decide " equals the journal's note once trimmed, the blank note at 3.0 is to be dropped, and
  // the consent leaves out strict and participants.
  const json extras = {{"markers", {{{"t", 5.0}}}},
                       {"notes", {{{"t", 10.0}, {"text", " decide "}}, {{"t", 3.0}, {"text", "   "}}, {{"t", -1.0}, {"text", "after"}}}},
                       {"consent", {{"announcedAt", "2026-03-01T10:00:00Z"}, {"region", "EU"}, {"language", "en"}, {"wording", "We record"}}}};
  ASSERT_EQ(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", extras}}), json(nullptr));
  const json stored = call("api_get_recording_extras", {{"meetingId", "m1"}});
  EXPECT_EQ(stored["markers"], json::parse(R"([{"t":5.0}])"));
  // Four notes remain of the five sent and recorded if the blank one is dropped, and three once
  // the two "decide" notes count as one.
  EXPECT_EQ(stored["notes"], json::parse(R"([{"t":10.0,"text":"decide"},{"t":20.0,"text":"from the recording"},{"t":-1.0,"text":"after"}])"));
  // Fields missing from the consent are filled in: strict as false and participants as an empty
  // list.
  EXPECT_EQ(stored["consent"]["strict"], false);
  EXPECT_EQ(stored["consent"]["participants"], json::array());
  // The journal has to go from memory and from disk; a file left behind would still hold notes
  // that are already stored.
  EXPECT_TRUE(audio::recording_extras::snapshot(h.app()).journal.empty());
  EXPECT_FALSE(fs::exists(live / "extras-journal.json"));

  // A second save takes nothing more from the journal, and {} deletes everything.
  ASSERT_EQ(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", json::object()}}), json(nullptr));
  // The save replaces what is stored, so the note from the journal goes too and doesn't come back.
  EXPECT_EQ(call("api_get_recording_extras", {{"meetingId", "m1"}}), json::parse(R"({"consent":null,"markers":[],"gaps":[],"notes":[]})"));
  // The marker has no t. Only the first word is compared, which leaves the rest of the message
  // free to change.
  EXPECT_EQ(err(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", {{"markers", {{{"x", 1}}}}}}})).substr(0, 7), "invalid")
      << "a malformed value is refused before any work";
}

TEST_F(SessionApp, ReadingListsTimedNotesFirstThenTheOnesTypedAfter) {
  meeting("m1");
  // The notes are sent as 3, -1, 1. A plain sort by time would put the one typed after the meeting
  // first, as -1 is the smallest.
  const json extras = {{"notes", {{{"t", 3.0}, {"text", "three"}}, {{"t", -1.0}, {"text", "after"}}, {{"t", 1.0}, {"text", "one"}}}},
                       {"gaps", {{{"t", 8.0}, {"duration", 2.0}, {"reason", "paused"}}}}};
  ASSERT_EQ(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", extras}}), json(nullptr));
  const json stored = call("api_get_recording_extras", {{"meetingId", "m1"}});
  EXPECT_EQ(stored["notes"], json::parse(R"([{"t":1.0,"text":"one"},{"t":3.0,"text":"three"},{"t":-1.0,"text":"after"}])"));
  EXPECT_EQ(stored["gaps"], json::parse(R"([{"t":8.0,"duration":2.0,"reason":"paused"}])"));
}

// The save rolls back whole, and the notes taken from the live journal go back into it, so the
// next save still has them.
TEST_F(SessionApp, AFailedSaveKeepsStoredExtrasAndTheLiveNotes) {
  // The marker stored here is the witness for the rollback: the failing save asks for it to be
  // deleted.
  meeting("m1");
  ASSERT_EQ(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", {{"markers", {{{"t", 1.0}}}}}}}), json(nullptr));
  const fs::path live = h.root() / "live";
  fs::create_directories(live);
  audio::recording_extras::record(h.app(), live, NoteChange{4.0, "keep me"});
  // The trigger refuses typed notes only. The failing save sends none itself, so the one it trips
  // over is the note taken from the journal.
  exec("CREATE TRIGGER refuse_notes BEFORE INSERT ON meeting_typed_notes BEGIN SELECT RAISE(ABORT, 'notes refused'); END");

  const std::string failure = err(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", json::object()}}));
  EXPECT_TRUE(failure.starts_with("Failed to save the recording's notes and markers: ")) << failure;
  EXPECT_NE(failure.find("notes refused"), std::string::npos) << failure;
  EXPECT_EQ(count("SELECT count(*) AS n FROM meeting_markers"), 1) << "rolled back";
  // The note must be back both in memory and in the file, or it would be lost with the failed save
  // or at the next restart.
  const auto snapshot = audio::recording_extras::snapshot(h.app());
  ASSERT_EQ(snapshot.journal.notes().size(), 1u);
  EXPECT_EQ(snapshot.journal.notes()[0].text, "keep me");
  EXPECT_TRUE(fs::exists(live / "extras-journal.json"));

  exec("DROP TRIGGER refuse_notes");
  // The same empty extras now succeed, and the note stored can only have come from the restored
  // journal.
  ASSERT_EQ(call("api_save_recording_extras", {{"meetingId", "m1"}, {"extras", json::object()}}), json(nullptr));
  EXPECT_EQ(call("api_get_recording_extras", {{"meetingId", "m1"}})["notes"], json::parse(R"([{"t":4.0,"text":"keep me"}])"));
}

// A link is kept only with an id that is neither blank nor over 1024 bytes and a source of google,
// apple or microsoft. Any other call clears the link.
TEST_F(SessionApp, LiveCalendarLink) {
  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("Person " + std::to_string(i));
  const json first20(std::vector<std::string>(many.begin(), many.begin() + 20));
  struct Case {
    const char* name;
    json args;
    json expected;  // the live link, or null
  };
  // In the first row id, source and names are trimmed and the source is put in lower case. " ann "
  // then repeats "Ann" in another case, so the first spelling stays and the list is Ann, Bo.
  const Case cases[] = {
      {"a capital G", {{"id", " ev1 "}, {"source", " Google "}, {"attendees", {"Ann", " ann ", " Bo"}}},
       json::parse(R"({"id":"ev1","source":"google","attendees":["Ann","Bo"]})")},
      {"25 attendees keep the first 20", {{"id", "ev2"}, {"source", "apple"}, {"attendees", many}},
       {{"id", "ev2"}, {"source", "apple"}, {"attendees", first20}}},
      {"no attendees", {{"id", "ev3"}, {"source", "microsoft"}}, json::parse(R"({"id":"ev3","source":"microsoft","attendees":[]})")},
      {"another source", {{"id", "ev4"}, {"source", "yahoo"}}, nullptr},
      {"a blank id", {{"id", "  "}, {"source", "apple"}}, nullptr},
      {"an id over 1024 bytes", {{"id", std::string(1025, 'x')}, {"source", "apple"}}, nullptr},
      {"no source", {{"id", "ev5"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older link is in place before each call. A null expectation thus means that a refused
    // link removes the old one, so a recording can't keep an event that no longer applies.
    audio::recording_extras::set_calendar_event(h.app(), json{{"id", "old"}, {"source", "apple"}, {"attendees", json::array()}});
    // The command answers null whether it kept the link or not, so only the stored link tells the
    // rows apart.
    ASSERT_EQ(call("recording_set_calendar_event", c.args), json(nullptr));
    auto link = audio::recording_extras::take_calendar_event(h.app());
    if (c.expected.is_null()) {
      EXPECT_FALSE(link) << link->dump();
    } else {
      ASSERT_TRUE(link);
      EXPECT_EQ(*link, c.expected);
    }
  }
}

}  // namespace
}  // namespace app_lib::api::test
