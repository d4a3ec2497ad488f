// Line corrections (the overlay's merge rules, learning choices, the Markdown rewrite) and voices
// (default names, folding same-named voices of shared meetings, a merge that fails half way), the
// first opening of a meeting.
#include "api/session_commands_fixture.h"
#include "preferences/app_preferences.h"
#include "database/repositories/speaker.h"
#include "settings/privacy/erasure_run.h"

namespace app_lib::api::test {
namespace {

// Gives m1 a line by Ann (l1) and one with no speaker (l3), and puts l2 in the other meeting so a
// mismatched meeting and line can be tried. Bo speaks no line, so choosing s2 for l1 is a real
// change.
class Corrections : public SessionApp {
 protected:
  void SetUp() override {
    SessionApp::SetUp();
    meeting("m1", folder);
    meeting("m2");
    speaker("s1", "Ann");
    speaker("s2", "Bo");
    line("l1", "m1", "Hello world", "s1");
    line("l2", "m2", "Other meeting", "s1");
    line("l3", "m1", "No speaker", std::nullopt, 3);
  }
  // Fills in whatever the caller leaves out, so each test names just the parts it is about: by
  // default line l1 of m1, with no learning.
  json edit(json args) {
    // The right side is evaluated before args["meetingId"] inserts a null entry for a missing key;
    // the other way round, value() would find that null instead of falling back to the default.
    args["meetingId"] = args.value("meetingId", "m1");
    args["lineId"] = args.value("lineId", "l1");
    // The default is a json value, not a bool, so a null passed by the caller goes through as null
    // and stays distinct from false.
    args["addToVocabulary"] = args.value("addToVocabulary", json(false));
    return call("api_edit_transcript_line", args);
  }
  fs::path folder = h.root() / "recordings" / "m1";
};

// The steps share one line and build on each other. A part that is absent keeps what is stored, a
// part equal to the line's own value is cleared, and a correction with both parts cleared is
// deleted.
TEST_F(Corrections, EachSaveMergesWithTheCurrentCorrection) {
  struct Step {
    const char* name;
    json args;
    // A null here still expects a stored correction, one that holds a speaker but no text.
    json text;     // of the stored correction; "none" for no correction
    json speaker;
  };
  const Step steps[] = {
      {"the line's own words, blanks around", {{"text", "  Hello world "}}, "none", nullptr},
      {"new words trimmed", {{"text", " Hello there\n"}}, "Hello there", nullptr},
      {"a speaker, the text kept", {{"speakerId", "s2"}}, "Hello there", "s2"},
      {"a blank text drops only the text", {{"text", "  "}}, nullptr, "s2"},
      {"the line's own speaker drops the last part", {{"speakerId", "s1"}}, "none", nullptr},
      {"a change of letter case is a change", {{"text", "hello world"}}, "hello world", nullptr},
      {"neither part keeps the correction", json::object(), "hello world", nullptr},
  };
  // The order matters: step three leaves "Hello there" with s2, step four clears the text and
  // leaves s2, and step five picks Ann, who already speaks l1, so nothing remains and the row
  // goes.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const json answer = edit(s.args);
    if (s.text == "none") {
      EXPECT_EQ(answer, json(nullptr));
      // Counting the whole table is enough, because l1 is the one line edited in this loop.
      EXPECT_EQ(count("SELECT count(*) AS n FROM transcript_edits"), 0);
    } else {
      ASSERT_TRUE(answer.is_object()) << answer.dump();
      EXPECT_EQ(answer["text"], s.text);
      EXPECT_EQ(answer["speaker_id"], s.speaker);
      EXPECT_EQ(answer["meeting_id"], "m1");
      EXPECT_EQ(answer["line_id"], "l1");
    }
  }
  EXPECT_EQ(edit({{"lineId", "l3"}}), json(nullptr)) << "nothing to keep on a line without a correction";
}

// Saves l1, then l3, then l1 again. The list comes back as l3, l1, so the order follows the latest
// save and not the first one.
TEST_F(Corrections, ARepeatedSaveMovesTheCorrectionToTheEnd) {
  edit({{"text", "first"}});
  edit({{"lineId", "l3"}, {"text", "second"}});
  // Carries neither part, so "first" is kept, yet it still counts as a save and moves l1 behind
  // l3.
  edit(json::object());
  const json list = call("api_get_transcript_edits", {{"meetingId", "m1"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["line_id"], "l3");
  EXPECT_EQ(list[1]["line_id"], "l1");
  EXPECT_TRUE(list[1]["created_at"].get<std::string>().ends_with("Z"));
  // A meeting without corrections answers an empty array, not null.
  EXPECT_EQ(call("api_get_transcript_edits", {{"meetingId", "m2"}}), json::array());
}

// Each refusal happens for a different reason: a line that exists but in m2, a line that does not
// exist, and a speaker that does not exist. The first two give the same message, since the line is
// looked up together with its meeting.
TEST_F(Corrections, RefusedSavesStoreNothing) {
  const std::string prefix = "Failed to save the correction: ";
  EXPECT_EQ(err(edit({{"lineId", "l2"}, {"text", "x"}})), prefix + "no rows returned by a query that expected to return at least one row")
      << "a line of another meeting";
  EXPECT_EQ(err(edit({{"lineId", "nope"}, {"text", "x"}})), prefix + "no rows returned by a query that expected to return at least one row");
  // Speaker ids are case-sensitive: "S1" is not "s1", and the database's foreign key is what
  // refuses it.
  const std::string unknown = err(edit({{"speakerId", "S1"}}));
  EXPECT_TRUE(unknown.starts_with(prefix) && unknown.find("FOREIGN KEY") != std::string::npos) << unknown;
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcript_edits"), 0);
}

// The correction held a speaker and no text. Deleting the speaker row directly clears the
// reference and leaves the row in place, so readers of the list must accept an entry with neither
// part.
TEST_F(Corrections, ADeletedSpeakerLeavesBothPartsNull) {
  edit({{"speakerId", "s2"}});
  exec("DELETE FROM speakers WHERE id = 's2'");
  const json list = call("api_get_transcript_edits", {{"meetingId", "m1"}});
  // Differs from a save that empties both parts, which deletes the correction.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["text"], nullptr);
  EXPECT_EQ(list[0]["speaker_id"], nullptr);
}

TEST_F(Corrections, MarkdownIsRewrittenAfterASaveAndAfterARemoval) {
  fs::create_directories(folder);
  edit({{"text", "Hello Zorblax"}});
  ASSERT_TRUE(fs::exists(folder / "meeting.md"));
  // Removing the file first means the last check can pass just when the second save writes it
  // anew.
  fs::remove(folder / "meeting.md");
  // The line's own words clear the correction, so this save is the removal.
  EXPECT_EQ(edit({{"text", "Hello world"}}), json(nullptr));
  EXPECT_TRUE(fs::exists(folder / "meeting.md")) << "rewritten after the removal too";
}

// All three saves carry the same new text, so the choice and the preference alone decide whether a
// dictionary row with source 'correction' appears.
TEST_F(Corrections, LearningFollowsTheChoice) {
  auto learned = [&] { return count("SELECT count(*) AS n FROM dictionary WHERE source = 'correction'"); };
  edit({{"text", "Hello Zorblax"}, {"addToVocabulary", false}});
  EXPECT_EQ(learned(), 0) << "false never learns";
  auto prefs = app_preferences::load_app_preferences(h.app());
  prefs.auto_add_to_dictionary = false;
  ASSERT_TRUE(app_preferences::save_app_preferences(h.app(), prefs));
  // Null stands for no choice made, which leaves the decision to the preference switched off
  // above.
  edit({{"text", "Hello Zorblax"}, {"addToVocabulary", nullptr}});
  EXPECT_EQ(learned(), 0) << "absent with the preference off";
  // The correction already holds this text from the earlier saves, and learning still takes place:
  // it does not depend on the text having changed.
  edit({{"text", "Hello Zorblax"}, {"addToVocabulary", true}});
  EXPECT_GT(learned(), 0) << "explicit learns even with the preference off";
}

// While an erasure or delete-everything runs (or has yet to answer), every write of the user's own
// text is refused with the reason and stores nothing: written after the run's scrub, it would keep
// the person's name beside a complete receipt. Once the run has let go, the same write goes through.
TEST_F(Corrections, TheUsersWritesAreRefusedWhileARemovalRuns) {
  namespace erasure = brisel_core::settings::privacy::erasure;
  const std::string name = "Ingrid Solberg";
  // The same list runs twice, first while the lock is held and then after its release, so a
  // refusal in the first pass cannot be blamed on bad arguments.
  const std::vector<std::pair<std::string, json>> writes = {
      {"api_edit_transcript_line", {{"meetingId", "m1"}, {"lineId", "l1"}, {"text", "Hello " + name}, {"addToVocabulary", true}}},
      {"api_update_transcript_segments", {{"updates", json::array({{{"id", "l1"}, {"text", name}}})}}},
      {"api_save_meeting_title", {{"meetingId", "m1"}, {"title", name}}},
      {"api_add_session_note", {{"meetingId", "m1"}, {"text", name}}},
      {"api_rename_speaker", {{"meetingId", "m1"}, {"speakerId", "s1"}, {"displayName", name}}},
      {"api_reassign_transcript_speaker", {{"transcriptId", "l3"}, {"meetingId", "m1"}, {"speakerName", name}}},
      {"api_name_voice", {{"speakerId", "s2"}, {"name", name}}},
      {"api_create_dictionary_term", {{"term", name}}},
      {"api_create_tag", {{"name", name}}},
      {"api_save_meeting_summary", {{"meetingId", "m1"}, {"summary", {{"markdown", "# Notes\n\n" + name + " agreed."}}}}},
  };
  // Adds up the rows holding the surname in the eight tables these writes can reach. Zero
  // therefore means that not one of them kept it, whichever command might have let it through.
  const auto naming = [&] {
    return count(
        "SELECT (SELECT count(*) FROM transcript_edits WHERE text LIKE '%Solberg%') + (SELECT count(*) FROM transcripts WHERE transcript LIKE "
        "'%Solberg%') + (SELECT count(*) FROM meetings WHERE title LIKE '%Solberg%') + (SELECT count(*) FROM meeting_typed_notes WHERE text "
        "LIKE '%Solberg%') + (SELECT count(*) FROM speakers WHERE display_name LIKE '%Solberg%') + (SELECT count(*) FROM dictionary WHERE "
        "term LIKE '%Solberg%') + (SELECT count(*) FROM tags WHERE name LIKE '%Solberg%') + (SELECT count(*) FROM summary_processes WHERE "
        "result LIKE '%Solberg%') AS n");
  };
  {
    // Holding this lock stands in for a run in progress until the block ends. The commands have to
    // answer while it is held; one that waited for the lock would hang the test here.
    auto run = erasure::RUNNING.lock();
    for (const auto& [command, args] : writes) EXPECT_EQ(err(call(command, args)), erasure::kWaitForErasure) << command;
    // A write-up of the page's text would land after the run's scrub too.
    EXPECT_EQ(err(call("api_process_transcript", {{"text", name + " agreed."}, {"model", "custom-openai"}, {"modelName", "m"}, {"meetingId", "m1"}})),
              erasure::kWaitForErasure);
    // So would a write-up of the stored lines asked for meanwhile: those the run has not reached
    // yet, or whose speakers it scrubs only at its end, still name her when the write-up reads them.
    EXPECT_EQ(err(call("api_write_outcome", {{"meetingId", "m1"}})), erasure::kWaitForErasure);
    // A file of the page's text, and a send rule that makes the tag it names.
    h.use_memory_secrets();
    const fs::path note = h.root() / "notes.md";
    EXPECT_EQ(err(call("save_transcript", {{"filePath", note.string()}, {"content", name}})), erasure::kWaitForErasure);
    // The refusal comes before the file is created, so not even an empty one is left.
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(err(call("api_set_destination_rule", {{"id", "webhook-1"}, {"tag", name}})), erasure::kWaitForErasure);
    // Checked while the lock is still held and after every refused call, so a write that answered
    // with the error but stored its text anyway would show.
    EXPECT_EQ(naming(), 0);
  }
  for (const auto& [command, args] : writes) {
    const json answer = call(command, args);
    // The commands answer in different shapes (null, a string, an object), so success is taken as
    // anything but an array that begins with "err".
    EXPECT_FALSE(answer.is_array() && !answer.empty() && answer[0] == "err") << command << ": " << answer.dump();
  }
  EXPECT_GT(naming(), 0);
}

// ---- Voices --------------------------------------------------------------------------------------

class Voices : public SessionApp {
 protected:
  // Inserts the sample row directly and leaves the speaker's voiceprint column alone, so a
  // voiceprint found later was computed by the command under test. The id joins speaker and
  // meeting, as in "dup-m2".
  void sample(const std::string& speaker_id, const std::optional<std::string>& meeting_id, std::vector<float> values) {
    exec("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES (?, ?, ?, ?, 'm', '2026-01-01')",
         {speaker_id + "-" + meeting_id.value_or("none"), speaker_id, meeting_id,
          brisel_core::database::repositories::speaker::encode_floats(values)});
  }
  // A speaker whose voiceprint is NULL reads as an empty vector, so a comparison fails with a
  // plain mismatch.
  std::vector<float> print(const std::string& speaker_id) {
    auto conn = *pool().acquire();
    auto bytes = *conn->fetch_one<std::optional<brisel_core::database::Bytes>>(
        "SELECT voiceprint FROM speakers WHERE id = ?", {speaker_id}, [](const brisel_core::database::Row& r) { return r.optional_bytes("voiceprint"); });
    return bytes ? brisel_core::database::repositories::speaker::decode_floats(*bytes) : std::vector<float>{};
  }
};

// The number in a default name is the count of voices, not the first free number: with a, b and c
// there are three, so a becomes "Speaker 3" although c already has that name.
TEST_F(Voices, ABlankNameCountsEveryVoiceButTheUsers) {
  speaker("a", "Speaker 1");
  speaker("b", "Speaker 2");
  speaker("c", "Speaker 3");
  EXPECT_EQ(call("api_name_voice", {{"speakerId", "a"}, {"name", "   "}}), json("Speaker 3"));
  EXPECT_EQ(text("SELECT display_name AS v FROM speakers WHERE id = 'a'"), "Speaker 3");
  EXPECT_EQ(err(call("api_name_voice", {{"speakerId", "speaker-me"}, {"name", "Boss"}})), "The \"Me\" voice keeps its name");
  EXPECT_EQ(call("api_name_voice", {{"speakerId", "ghost"}, {"name", " Zed "}}), json("Zed")) << "an unknown id is no error";
}

// A voice is folded into the one being named when the names match without regard to case and outer
// blanks and the two share a meeting. Its lines, corrections and samples move over, the voiceprint
// is computed again, and the duplicate is deleted.
TEST_F(Voices, NamingFoldsSameNamedVoicesOfSharedMeetings) {
  meeting("m1");
  meeting("m2");
  meeting("m3");
  speaker("kept", "Speaker 1");
  speaker("dup", " anna ");
  speaker("far", "Anna");  // shares no meeting with "kept"
  // These two also share m1 and will carry equal names, so the default style of the name is all
  // that keeps them apart.
  speaker("s7a", "Speaker 2");
  speaker("s7b", "Speaker 7");
  line("k1", "m1", "hi", "kept");
  line("d1", "m1", "hello", "dup");
  // Sharing m1 is enough for the fold, but every line of the duplicate moves, this one in m2
  // included.
  line("d2", "m2", "elsewhere", "dup");
  line("f1", "m3", "far away", "far");
  line("x1", "m1", "seven", "s7a");
  line("x2", "m1", "seven too", "s7b");
  // Without being moved to the kept voice, this reference would be cleared when "dup" is deleted.
  exec("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('m1', 'k1', NULL, 'dup', '2026-01-01')");
  sample("kept", "m1", {1, 1});
  sample("dup", "m1", {9, 9});  // would repeat kept's (speaker, meeting): stays behind and goes
  sample("dup", "m2", {3, 5});

  EXPECT_EQ(call("api_name_voice", {{"speakerId", "kept"}, {"name", " Anna "}}), json("Anna"));
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id = 'dup'"), 0);
  // The three are k1, which it had, and d1 and d2 from the duplicate.
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE speaker_id = 'kept'"), 3);
  EXPECT_EQ(text("SELECT speaker_id AS v FROM transcript_edits WHERE line_id = 'k1'"), "kept");
  EXPECT_EQ(count("SELECT count(*) AS n FROM speaker_embeddings WHERE speaker_id = 'kept'"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM speaker_embeddings WHERE speaker_id = 'dup'"), 0);
  // Had the dropped (9,9) sample been counted, the mean would be (13/3, 5). Both expected values
  // are exact in a float, so plain equality works.
  EXPECT_EQ(print("kept"), (std::vector<float>{2, 3})) << "the mean of (1,1) and (3,5)";
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id = 'far'"), 1);

  EXPECT_EQ(call("api_name_voice", {{"speakerId", "s7a"}, {"name", "Speaker 7"}}), json("Speaker 7"));
  EXPECT_EQ(count("SELECT count(*) AS n FROM speakers WHERE id = 's7b'"), 1) << "default-style names never merge";

  // "kept" had no line in m2 before the fold; it is listed there now because d2 moved to it.
  const json voices = call("api_get_session_voices", {{"meetingId", "m2"}});
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0]["id"], "kept");
  // The four are kept, far, s7a and s7b; the user's own voice is not in the list.
  EXPECT_EQ(call("api_list_voices").size(), 4u);
}

// The rename and the fold are separate steps: the new name is stored even though the fold fails,
// while everything the fold had moved returns to the duplicate.
TEST_F(Voices, AFailingDuplicateIsRolledBackWhole) {
  meeting("m1");
  speaker("kept", "Speaker 1");
  speaker("stuck", "Bo");
  line("k1", "m1", "hi", "kept");
  line("s1", "m1", "hello", "stuck");
  sample("stuck", "m1", {1, 2});
  // Makes the deletion of the duplicate fail with a message the test can recognise in the
  // command's error.
  exec("CREATE TRIGGER keep_stuck BEFORE DELETE ON speakers WHEN OLD.id = 'stuck' BEGIN SELECT RAISE(ABORT, 'stuck stays'); END");
  const std::string failure = err(call("api_name_voice", {{"speakerId", "kept"}, {"name", "bo"}}));
  EXPECT_TRUE(failure.starts_with("Failed to merge the speakers: ") && failure.find("stuck stays") != std::string::npos) << failure;
  EXPECT_EQ(text("SELECT display_name AS v FROM speakers WHERE id = 'kept'"), "bo") << "the name stays";
  // Here s1 is the id of a line, not of a speaker.
  EXPECT_EQ(text("SELECT speaker_id AS v FROM transcripts WHERE id = 's1'"), "stuck");
  EXPECT_EQ(count("SELECT count(*) AS n FROM speaker_embeddings WHERE speaker_id = 'stuck'"), 1);
}

TEST_F(SessionApp, MarkingAMeetingOpenedKeepsTheFirstTime) {
  meeting("m1");
  ASSERT_EQ(call("api_mark_meeting_opened", {{"meetingId", "m1"}}), json(nullptr));
  const auto first = text("SELECT opened_at AS v FROM meetings WHERE id = 'm1'");
  ASSERT_TRUE(first && brisel_core::database::parse_rfc3339(*first)) << first.value_or("null");
  // Swaps in a time far from the present, so a second call that overwrote it would show even if
  // both calls fell in the same second.
  exec("UPDATE meetings SET opened_at = '2026-01-01T00:00:00+00:00'");
  ASSERT_EQ(call("api_mark_meeting_opened", {{"meetingId", "m1"}}), json(nullptr));
  EXPECT_EQ(text("SELECT opened_at AS v FROM meetings WHERE id = 'm1'"), "2026-01-01T00:00:00+00:00");
  // An unknown meeting is answered like a success, and the timeline below shows that no meeting
  // was created for it.
  EXPECT_EQ(call("api_mark_meeting_opened", {{"meetingId", "nope"}}), json(nullptr));
  EXPECT_EQ(call("api_get_timeline").size(), 1u);
}

}  // namespace
}  // namespace app_lib::api::test
