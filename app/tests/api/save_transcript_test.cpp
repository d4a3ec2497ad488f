// Saving a finished recording: the rows, meeting.md, the speaker-separation status the post-save
// step settles, and that a failed save leaves nothing half-stored.
#include "api/api_fixture.h"
#include "recording/meeting_places.h"
#include "audio/transcription/worker.h"
#include "support/log_capture.h"

namespace app_lib::api::test {
namespace {

// Each of the three lines exercises a different cleaning rule, and the outcome is read back from
// the reply, the rows, meeting.md and the webhook list. Two lines share the id "a", which must not
// make them collide.
TEST_F(ApiApp, SavesMeetingLinesAndMarkdownWithCleanedLines) {
  const fs::path folder = recordings() / "Standup";
  fs::create_directories(folder);
  json lines = json::array({
      // kept: "wörld" at characters 6..11 of the text (ö is two bytes, one character)
      {{"id", "a"}, {"text", "hello wörld"}, {"timestamp", "00:01"}, {"audio_start_time", 0}, {"confidence", 1.7},
       {"uncertain_word", "wörld"}, {"uncertain_start", 6}, {"uncertain_end", 11}, {"sequence_id", 3}, {"is_partial", false}},
      // wrong offsets: the unit is cleared; below zero clamps to 0
      {{"id", "a"}, {"text", "second"}, {"timestamp", "00:02"}, {"confidence", -0.2}, {"uncertain_word", "sec"}, {"uncertain_start", 1},
       {"uncertain_end", 4}},
      // too large for 32 bits: no confidence; one field of the unit missing clears the others
      {{"id", "x"}, {"text", "third"}, {"timestamp", "00:03"}, {"confidence", 1e300}, {"uncertain_word", "third"}, {"uncertain_start", 0}},
  });
  // endedAt is left out, which is why ended_at reads back as null below.
  auto reply = call("api_save_transcript", {{"meetingTitle", "Standup"}, {"transcripts", lines}, {"folderPath", folder.string()},
                                            {"platform", "zoom"}, {"startedAt", "2026-12-01T09:00:00Z"}, {"authToken", "secret"}});
  // A refused command answers a two-element array, "err" and the message, so the shape is asserted
  // before any field is read: indexing an array by a string key would throw.
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["message"], "Transcript saved successfully");
  // No job was started for this meeting, so the status is settled at once. That is also why its
  // webhook has already gone out by the end of the test.
  EXPECT_EQ(reply["diarization_status"], "unavailable");
  const std::string id = reply["meeting_id"];
  EXPECT_TRUE(id.starts_with("meeting-")) << id;

  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), folder.string());
  // The start keeps the spelling it was sent with, ending in Z, while created_at ends in +00:00.
  // The same instant can thus differ as text between the two columns.
  EXPECT_EQ(text("SELECT started_at AS v FROM meetings WHERE id = ?", {id}), "2026-12-01T09:00:00Z");
  EXPECT_EQ(text("SELECT ended_at AS v FROM meetings WHERE id = ?", {id}), std::nullopt);
  EXPECT_EQ(text("SELECT created_at AS v FROM meetings WHERE id = ?", {id}), text("SELECT updated_at AS v FROM meetings WHERE id = ?", {id}));
  EXPECT_TRUE(text("SELECT created_at AS v FROM meetings WHERE id = ?", {id})->ends_with("+00:00"));
  // Every line has its own new id, whatever the page's ids.
  EXPECT_EQ(count("SELECT count(DISTINCT id) AS n FROM transcripts WHERE meeting_id = ? AND id LIKE 'transcript-%'", {id}), 3);

  auto conn = *pool().acquire();
  // The optionals keep SQL NULL apart from zero: the second line's confidence is a real 0.0, the
  // third's is absent.
  struct Stored {
    std::string text;
    std::optional<double> confidence;
    std::optional<std::string> word;
    std::optional<std::int64_t> start, end;
  };
  // The stored ids are new, so they can't tell the lines apart. The timestamps 00:01 to 00:03 sort
  // as text in the order the lines were sent, which makes rows[0] the first line.
  auto rows = *conn->fetch_all<Stored>(
      "SELECT transcript, confidence, uncertain_word, uncertain_start, uncertain_end FROM transcripts WHERE meeting_id = ? ORDER BY timestamp",
      {id}, [](const brisel_core::database::Row& r) -> brisel_core::database::DbResult<Stored> {
        // The star unwraps the result of reading the column; for the nullable columns what is left
        // is itself an optional.
        return Stored{*r.text("transcript"), *r.optional_real("confidence"), *r.optional_text("uncertain_word"),
                      *r.optional_integer("uncertain_start"), *r.optional_integer("uncertain_end")};
      });
  // An assertion rather than an expectation, because the checks below index all three rows.
  ASSERT_EQ(rows.size(), 3u);
  // 1.7 is clamped to the top of the range, 0 to 1.
  EXPECT_EQ(rows[0].confidence, 1.0);
  EXPECT_EQ(rows[0].word, "wörld");
  // "hello " is 6 characters and "wörld" is 5, so the word ends at 11. Counted in bytes the end
  // would be 12, and the unit would not match its text.
  EXPECT_EQ(rows[0].start, 6);
  EXPECT_EQ(rows[0].end, 11);
  EXPECT_EQ(rows[1].confidence, 0.0);
  // Characters 1 to 4 of "second" are "eco", not "sec". Word, start and end are only kept
  // together, so all three are null, while the line itself stays.
  EXPECT_FALSE(rows[1].word || rows[1].start || rows[1].end);
  // 1e300 is beyond the largest 32-bit float, about 3.4e38. Such a value is dropped to null and
  // not clamped to 1 as 1.7 was.
  EXPECT_EQ(rows[2].confidence, std::nullopt);
  EXPECT_FALSE(rows[2].word || rows[2].start || rows[2].end);

  const std::string md = read_file(folder / "meeting.md");
  EXPECT_NE(md.find("Standup"), std::string::npos) << md;
  EXPECT_NE(md.find("hello wörld"), std::string::npos) << md;
  // Comparing the whole list also shows that the save sent exactly one webhook, with the same
  // status as the reply.
  EXPECT_EQ(webhooks, std::vector<std::string>{id + " unavailable"});
}

// What live transcription measured for a line replaces what the page sends for it; a line the live
// worker never saw keeps the page's values.
// A recording whose calendar clock ran ahead and was set back before the save: its times are
// stored before the row's own creation, with their span kept.
TEST_F(ApiApp, TimesAfterTheSaveMoveBackTogether) {
  namespace db = brisel_core::database;
  // Two hours ahead is far more than the save can take, so both times lie after the row's
  // creation.
  const auto ahead = db::now_utc() + std::chrono::hours(2);
  auto reply = call("api_save_transcript", {{"meetingTitle", "Jumped"}, {"transcripts", json::array()},
                                            {"startedAt", db::to_db_text(ahead)}, {"endedAt", db::to_db_text(ahead + std::chrono::seconds(112))}});
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  const std::string id = reply["meeting_id"];
  // The column name is joined into the statement because SQL can't bind one as a parameter.
  // Parsing the text compares instants, whichever way the offset is written.
  const auto read = [&](const char* column) {
    return *db::parse_rfc3339(*text(std::string("SELECT ") + column + " AS v FROM meetings WHERE id = ?", {id}));
  };
  EXPECT_LE(read("started_at"), read("ended_at"));
  EXPECT_LE(read("ended_at"), read("created_at"));
  // Capping each time at created_at on its own would pass the two checks above but give a span of
  // 0. Both times have to move by the same amount to keep the 112 seconds.
  EXPECT_EQ(read("ended_at") - read("started_at"), std::chrono::seconds(112));
}

// What the live worker measured wins over the page's values. The measurement is tied to a line by
// its start in the audio: the one recorded at 12.0 belongs to the first line, and nothing was
// recorded for the line at 20.0.
TEST_F(ApiApp, LiveConfidenceReplacesThePagesValuesForTheLinesItSaw) {
  // In "the budget is fine" the word follows 4 characters and is 6 long, hence 4 to 10. These
  // offsets go through the same match against the line's text as the page's own.
  audio::transcription::worker::live_progress(h.app()).confidences.record({0.25f, std::string("budget"), 4u, 10u}, 12.0);
  json lines = json::array({
      {{"id", "a"}, {"text", "the budget is fine"}, {"timestamp", "00:12"}, {"audio_start_time", 12.0}, {"confidence", 0.9}},
      {{"id", "b"}, {"text", "agreed"}, {"timestamp", "00:20"}, {"audio_start_time", 20.0}, {"confidence", 0.8}},
  });
  auto reply = call("api_save_transcript", {{"meetingTitle", "Live"}, {"transcripts", lines}});
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  const std::string id = reply["meeting_id"];
  // The cast lets the text helper read a number. 0.25 is exact in binary, so it prints short, and
  // it has replaced the page's 0.9.
  EXPECT_EQ(text("SELECT CAST(confidence AS TEXT) AS v FROM transcripts WHERE meeting_id = ? AND transcript = 'the budget is fine'", {id}), "0.25");
  EXPECT_EQ(text("SELECT uncertain_word AS v FROM transcripts WHERE meeting_id = ? AND transcript = 'the budget is fine'", {id}), "budget");
  // The page's 0.8 is kept but passes through a 32-bit float, whose nearest value is
  // 0.800000011920929. Storing the confidence as a double throughout would change this text.
  EXPECT_EQ(text("SELECT CAST(confidence AS TEXT) AS v FROM transcripts WHERE meeting_id = ? AND transcript = 'agreed'", {id}),
            "0.800000011920929");
}

// Runs the step after the save through its branches. A cloud job is started if one should be; a
// job in flight then means "pending"; otherwise missing models mean "unavailable", and with models
// present the local separation gives "pending" or "failed".
TEST_F(ApiApp, DiarizationStatusFollowsThePostSaveOutcome) {
  // The booleans are the answers the replaced functions give, and the last two fields are what
  // must follow. webhook_now is false exactly for the "pending" rows, whose outcome isn't known
  // yet.
  struct Case {
    const char* name;
    bool cloud_should_start, cloud_start_ok, in_flight, models_ready, diarization_ok;
    const char* status;
    bool webhook_now;
  };
  // In the row where the cloud job starts, in_flight is true as well, since the job it started is
  // then running. The models are ready there too, yet no local separation may start beside it.
  const Case cases[] = {
      {"models missing", false, false, false, false, false, "unavailable", true},
      {"separation started", false, false, false, true, true, "pending", false},
      {"separation refused", false, false, false, true, false, "failed", true},
      {"cloud job started", true, true, true, true, true, "pending", false},
      {"cloud start fails, local decides", true, false, false, false, false, "unavailable", true},
      {"job already in flight", false, false, true, false, false, "pending", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's list grows over the whole test, so without this the counts below would include
    // earlier rows.
    webhooks.clear();
    int cloud_starts = 0, separations = 0;
    // The functions set here capture this round's locals by reference, so all five are replaced
    // before each save.
    auto& seams = api::post_save_seams();
    seams.should_start_cloud_job = [&](shell::AppHandle&, brisel_core::database::Pool&, const std::string&) { return c.cloud_should_start; };
    seams.start_cloud_job = [&](shell::AppHandle&, state::AppState&, const std::string&, const std::optional<std::string>& language)
        -> std::expected<void, std::string> {
      ++cloud_starts;
      // The language is the summaryLanguage sent with the save below. This is only checked in the
      // rows where a cloud start is tried.
      EXPECT_EQ(language, "da");
      // A failed cloud start doesn't fail the save: the reply must still be an object, and the
      // local models decide the status.
      if (!c.cloud_start_ok) return std::unexpected(std::string("This session has no saved audio."));
      return {};
    };
    seams.cloud_job_in_flight = [&](const std::string&) { return c.in_flight; };
    seams.diarization_models_ready = [&](shell::AppHandle&) { return c.models_ready; };
    seams.start_diarization = [&](shell::AppHandle&, const std::string&) -> std::expected<void, std::string> {
      ++separations;
      // The refusal's text stays out of the reply, which only shows the status "failed".
      if (!c.diarization_ok) return std::unexpected(std::string("Diarization already in progress for another meeting"));
      return {};
    };
    // A status other than the default shows whether the step wrote one.
    auto reply = call("api_save_transcript", {{"meetingTitle", c.name}, {"transcripts", json::array()}, {"summaryLanguage", "da"}});
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const std::string id = reply["meeting_id"];
    EXPECT_EQ(reply["diarization_status"], c.status);
    // The row has to agree with the reply, as later reads of the meeting take the status from the
    // table.
    EXPECT_EQ(text("SELECT diarization_status AS v FROM meetings WHERE id = ?", {id}), c.status);
    EXPECT_EQ(webhooks.size(), c.webhook_now ? 1u : 0u);
    if (c.webhook_now) {
      EXPECT_EQ(webhooks[0], id + " " + c.status);
    }
    EXPECT_EQ(cloud_starts, c.cloud_should_start ? 1 : 0);
    // A job in flight rules the local separation out even when the models are ready. A refused
    // start still counts as one attempt.
    EXPECT_EQ(separations, (!c.in_flight && c.models_ready) ? 1 : 0);
  }
}

// The meeting row and the first line are already inserted when the second line fails, so empty
// tables at the end mean the whole save was undone.
TEST_F(ApiApp, FailedSecondLineInsertLeavesNoHalfSavedMeeting) {
  // The trigger counts the meeting's lines before each insert: 0 for the first, which passes, and
  // 1 for the second, which fails. ABORT undoes only its own statement, so the earlier rows go
  // only if the save rolls its transaction back.
  exec(
      "CREATE TRIGGER fail_second_line BEFORE INSERT ON transcripts "
      "WHEN (SELECT count(*) FROM transcripts WHERE meeting_id = NEW.meeting_id) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  auto reply = call("api_save_transcript", {{"meetingTitle", "Half"}, {"transcripts", json::array({line("one", 0), line("two", 1)})}});
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  const std::string error = reply[1];
  EXPECT_TRUE(error.starts_with("Failed to save transcript: ")) << error;
  EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts"), 0);
  // The step after the save, which sends webhooks, must not run for a meeting that was never
  // stored.
  EXPECT_TRUE(webhooks.empty());
}

// A value of the wrong type refuses the whole save, unlike the readable but unfitting values in
// the first test, which are cleaned. An uncertain_start of -1 can't be an unsigned number and is
// refused; a start of 1 that misses its word is only cleared.
TEST_F(ApiApp, UnreadableLinesAreRefusedBeforeAnythingIsStored) {
  struct Case {
    json element;
    const char* cause;
  };
  const Case cases[] = {
      {{{"id", "a"}, {"text", "t"}}, "missing field `timestamp`"},
      {{{"id", "a"}, {"timestamp", "t"}}, "missing field `text`"},
      {{{"id", "a"}, {"text", 5}, {"timestamp", "t"}}, "expected a string for `text`"},
      {{{"id", "a"}, {"text", "t"}, {"timestamp", "t"}, {"audio_start_time", "1"}}, "expected a number for `audio_start_time`"},
      {{{"id", "a"}, {"text", "t"}, {"timestamp", "t"}, {"uncertain_start", -1}}, "expected a u32 for `uncertain_start`"},
      {json::array({"a", "t"}), "invalid length 2"},
      {"text", "expected struct TranscriptSegment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element.dump());
    // The good line comes first, so a save that stored lines while reading them would leave a
    // meeting behind.
    auto reply = call("api_save_transcript", {{"meetingTitle", "Bad"}, {"transcripts", json::array({line("ok", 0), c.element})}});
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    const std::string error = reply[1];
    EXPECT_TRUE(error.starts_with("Invalid transcript data format: ")) << error;
    EXPECT_TRUE(error.ends_with(". Please check the data structure.")) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
  // Checked once after the loop, so it covers all the refused saves together. It has to come
  // before the accepted save below.
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings"), 0);
  // The ten-value array form is accepted.
  auto id = save("Array", json::array({json::array({"a", "t", "00:00", 1.5, nullptr, nullptr, 0.5, nullptr, nullptr, nullptr})}));
  // In the array form the position names the field: the fourth value, 1.5, is the start in the
  // audio.
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcripts WHERE meeting_id = ? AND audio_start_time = 1.5", {id}), 1);
}

// A folder outside costs the meeting only its folder, not the save: the id comes back and
// folder_path is null.
TEST_F(ApiApp, FolderOutsideTheRecordingsFoldersIsNotStoredOrWritten) {
  const fs::path outside = elsewhere() / "meeting";
  fs::create_directories(outside);
  fs::create_directories(recordings() / "inside");
  fs::create_directory_symlink(outside, recordings() / "link");
  // Three ways to the same outside folder: named directly, by climbing out of the recordings
  // folder with "..", and through a link. The last two begin with the recordings folder's own
  // path, so a check of the path's text alone would let them in.
  for (const fs::path& given : {outside, recordings() / "inside" / ".." / ".." / "elsewhere" / "meeting", recordings() / "link"}) {
    SCOPED_TRACE(given.string());
    const std::string id = save("Elsewhere", json::array({line("hello", 0)}), given);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), std::nullopt);
  }
  // No meeting.md was written there by any of the three saves.
  EXPECT_EQ(retention::test::entries(outside), std::vector<std::string>{});
}

// A path that names something other than a folder (another meeting's audio) is refused: stored
// as the meeting's folder, deleting the meeting would take it, and stored as none, the meeting
// would lose its recording without a word. A relative folder is stored absolute.
TEST_F(ApiApp, OnlyAFolderIsStoredAsTheMeetingsFolderAndAlwaysAbsolute) {
  const fs::path a = recordings() / "a";
  retention::test::write_file(a / "audio.mp4", "data");
  save("A", json::array({line("hello", 0)}), a);
  const json refused = call("api_save_transcript", {{"meetingTitle", "C"}, {"transcripts", json::array({line("hello", 0)})},
                                                    {"folderPath", (a / "audio.mp4").string()}});
  // Two plain strings in braces build a JSON array, not an object, which is the shape of a refused
  // command.
  EXPECT_EQ(refused, (json{"err", "Failed to save transcript: the recording folder is a file, not a folder"}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings WHERE title = 'C'"), 0);
  // The Markdown file comes from the first save; the refused one added nothing beside the audio.
  EXPECT_EQ(retention::test::entries(a), (std::vector<std::string>{"audio.mp4", "meeting.md"}));

  fs::create_directories(recordings() / "relative");
  const fs::path before = fs::current_path();
  // A relative folder resolves against the working directory, which belongs to the whole process.
  // It is set back right after the save so that later tests don't run from here.
  fs::current_path(recordings());
  const std::string r = save("Relative", json::array({line("hello", 0)}), fs::path("relative"));
  fs::current_path(before);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {r}), (recordings() / "relative").string());
}

// The data folder and every folder in it are the program's own (the database, logs, speech
// models): an erasure's log scrub rewrites and delete-everything removes what lies there, so no
// meeting may live there. Nor may a save take a folder whose meeting.md another meeting owns.
TEST_F(ApiApp, TheDataFolderAndAnotherMeetingsMarkdownAreRefusedAsTheMeetingsFolder) {
  const fs::path shared = recordings() / "Shared";
  fs::create_directories(shared);
  save("First", json::array({line("hello", 0)}), shared);
  const std::string first_markdown = read_file(shared / "meeting.md");
  const std::string in_data = "Failed to save transcript: the recording folder lies in Brisel's own data folder (with the database, logs and models); "
                              "choose a folder for recordings";
  struct Case {
    fs::path folder;
    std::string refusal;
  };
  // The data folder is refused at every depth tried, and so is the root of the held-audio folders,
  // although a single meeting's folder under it is accepted in the next test. The shared folder
  // lies outside and is refused only for the Markdown file it holds.
  const Case cases[] = {{h.data_dir(), in_data},
                        {h.data_dir() / "logs", in_data},
                        {h.data_dir() / "models", in_data},
                        {h.data_dir() / "models" / "parakeet", in_data},
                        {brisel_core::recording::meeting_places::held_audio_root(h.data_dir()), in_data},
                        {shared, "Failed to save transcript: the recording folder holds another meeting's Markdown file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // Each folder exists before the save, so the refusal can't be due to a missing one.
    fs::create_directories(c.folder);
    const json refused = call("api_save_transcript", {{"meetingTitle", "Second"}, {"transcripts", json::array({line("hi", 0)})},
                                                      {"folderPath", c.folder.string()}});
    EXPECT_EQ(refused, (json{"err", c.refusal}));
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM meetings WHERE title = 'Second'"), 0);
  EXPECT_EQ(read_file(shared / "meeting.md"), first_markdown);
  // The shared folder is left out because the first meeting's file belongs there.
  for (const auto& c : cases) EXPECT_FALSE(c.folder != shared && fs::exists(c.folder / "meeting.md")) << c.folder;
}

// A recording whose disk went away goes on in its meeting's held-audio folder in the data folder:
// that folder is the meeting's own, and the meeting is saved there.
TEST_F(ApiApp, AMeetingsHeldAudioFolderIsTakenAsItsFolder) {
  // The held folder is derived from the data folder and the recording's original folder, which is
  // never created here, as when its disk is gone.
  const fs::path held = brisel_core::recording::meeting_places::held_audio_dir(h.data_dir(), recordings() / "Lost disk");
  fs::create_directories(held);
  const std::string id = save("Lost disk", json::array({line("hello", 0)}), held);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), held.string());
  EXPECT_TRUE(fs::exists(held / "meeting.md"));
}

// The log outlives deleted meetings and erased people: saving, searching and deleting a meeting
// name it by its id, never by its title, its folder (named after the title) or its lines.
TEST_F(ApiApp, TheLogNamesAMeetingByItsIdOnly) {
  // The capture has to start before the save, or the save's own lines would be missed.
  test_support::LogCapture log;
  // Made-up words can't turn up in a log line by chance. One stands for both title and folder, the
  // other for the spoken line and the search query.
  const fs::path folder = recordings() / "Zyxwv planning";
  fs::create_directories(folder);
  const std::string id = save("Zyxwv planning", json::array({line("Qwrtp said hello", 0)}), folder);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(call("api_search_transcripts", {{"query", "Qwrtp"}})["results"].is_array());
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", id}})["status"], "success");
  // Without this an empty log would pass, since it names nothing at all.
  bool named_by_id = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("Zyxwv"), std::string::npos) << line;
    EXPECT_EQ(line.find("Qwrtp"), std::string::npos) << line;
    named_by_id = named_by_id || line.find(id) != std::string::npos;
  }
  EXPECT_TRUE(named_by_id);
}

}  // namespace
}  // namespace app_lib::api::test
