// The outcome read and save commands and the summary-language commands through the dispatcher, as
// the pages call them, on a real database file; and the document checks behind them.

#include <fstream>
#include <sstream>

#include "outcome_fixture.h"
#include "summary/document_checks.h"

namespace {
namespace summary_commands_test {

using namespace summary_test;
namespace checks = app_lib::summary::commands;
namespace fs = std::filesystem;

// Every document the save command turns down must fail with this one text, whether its shape is
// wrong or it holds a reasoning marker.
const std::string kNotSaveable = "Summary is malformed or contains model reasoning markers and was not saved.";

class SummaryCommands : public OutcomeFixture {
 protected:
  // The result and error arguments go into the statement as SQL expressions, so the caller brings
  // the quotes: "'{}'" stores the text {} while "NULL" stores no value. The meeting and status are
  // quoted here and must come bare. Repeated calls for one meeting rely on OR REPLACE to swap the
  // old row for the new one.
  void row(const std::string& meeting, const std::string& status, const std::string& result, const std::string& error = "NULL") {
    exec("INSERT OR REPLACE INTO summary_processes (meeting_id, status, created_at, updated_at, result, error, start_time, end_time, "
         "result_backup) VALUES ('" + meeting + "', '" + status + "', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', " +
         result + ", " + error + ", '2025-03-04T09:15:02+00:00', '2025-03-04T09:16:00+00:00', 'backup')");
  }
  json get(const std::string& meeting) { return ok("api_get_summary", {{"meetingId", meeting}, {"authToken", "ignored"}}); }
  // The expression may join several columns with ||, which lets one comparison check a whole row.
  // In SQLite a NULL operand makes the whole joined text NULL, so a column that may be NULL needs
  // IFNULL around it.
  std::string column(const std::string& meeting, const std::string& expr) {
    return text("SELECT " + expr + " AS v FROM summary_processes WHERE meeting_id = '" + meeting + "'");
  }
};

TEST_F(SummaryCommands, SaveStateTable) {
  // The meeting gets a real folder because the save also writes meeting.md there, which is read
  // back below.
  const auto folder = h.root() / "m-save";
  fs::create_directories(folder);
  add_meeting("m-save", "Weekly", folder.string());
  const json doc{{"markdown", "## Notes\n- a"}, {"summary_json", json::array()}};

  // No row: a completed row with the document, and meeting.md rebuilt.
  EXPECT_EQ(ok("api_save_meeting_summary", {{"meetingId", "m-save"}, {"summary", doc}}), (json{{"message", "Meeting summary saved successfully"}}));
  // Objects in nlohmann::json keep their keys sorted, so dump() gives the same text each time and
  // the stored column can be compared byte for byte.
  EXPECT_EQ(column("m-save", "status || '|' || result"), "completed|" + doc.dump());
  // The save must stamp the summary row and the meeting with the same time; two separate clock
  // readings could differ here.
  EXPECT_EQ(column("m-save", "updated_at"), text("SELECT updated_at AS v FROM meetings WHERE id = 'm-save'"));
  std::stringstream md;
  md << std::ifstream(folder / "meeting.md").rdbuf();
  // The search includes the blank lines around the document, so it also proves that the summary
  // heading is added by the command and that the document's own heading follows it.
  EXPECT_NE(md.str().find("## Summary\n\n## Notes\n- a\n\n"), std::string::npos) << md.str();

  // Refusals write nothing.
  for (const json& bad : {json::array(), json("text"), json(5), json{{"markdown", 5}}, json{{"summary_json", json::object()}},
                          json{{"markdown", "<think>plan</think>Hi"}}, json{{"summary_json", {{{"content", {{{"text", "<think>"}}}}}}}}}) {
    // The list covers a wrong top-level type, a wrong type under each of the two known keys, and a
    // marker in the markdown or nested in a block's content. A closed <think> pair is refused too,
    // although the read command would clean it.
    EXPECT_EQ(fails("api_save_meeting_summary", {{"meetingId", "m-save"}, {"summary", bad}}), kNotSaveable) << bad.dump();
  }
  // The row must still hold the first document after all seven refusals.
  EXPECT_EQ(column("m-save", "result"), doc.dump());
  // The document is the one accepted above, so only the unknown meeting id can cause this failure.
  EXPECT_EQ(fails("api_save_meeting_summary", {{"meetingId", "nobody"}, {"summary", doc}}), "Meeting not found or can't convert the json");

  // A failed row becomes completed without its error; backup and times stay.
  row("m-save", "failed", "'{}'", "'boom'");
  // An empty object has nothing to show but is still a valid document to save, unlike the empty
  // array refused above.
  ok("api_save_meeting_summary", {{"meetingId", "m-save"}, {"summary", json::object()}});
  // The error must now be NULL, which IFNULL turns into '-'. The last two parts are the values
  // row() put in, so a save that rebuilt the row from scratch would fail here.
  EXPECT_EQ(column("m-save", "status || '|' || IFNULL(error, '-') || '|' || result || '|' || result_backup || '|' || start_time"),
            "completed|-|{}|backup|2025-03-04T09:15:02+00:00");

  // While a write-up runs the save is refused: the run's completion would replace it unseen.
  row("m-save", "PENDING", "'{\"markdown\":\"old\"}'");
  EXPECT_EQ(fails("api_save_meeting_summary", {{"meetingId", "m-save"}, {"summary", doc}}),
            "A summary is being written for this meeting. Wait until it has finished, then save your changes again.");
  EXPECT_EQ(column("m-save", "status || '|' || result"), "PENDING|{\"markdown\":\"old\"}");
}

TEST_F(SummaryCommands, ReadStateTable) {
  add_meeting("m-get", "Weekly");
  // Reading an unknown meeting succeeds with an idle answer, whereas saving to one is an error.
  const json none = get("nobody");
  EXPECT_EQ(none, (json{{"status", "idle"}, {"meetingName", nullptr}, {"meeting_id", "nobody"}, {"start", nullptr}, {"end", nullptr},
                        {"data", nullptr}, {"error", nullptr}}));

  // The result and error fields hold SQL expressions, ready for row(); the want_ fields hold what
  // the reply must show.
  struct Case {
    std::string status, result, error;
    std::string want_status;
    json want_data, want_error;
  };
  const json shown{{"markdown", "## A\n- b"}};
  // Only a completed row is judged by its document: '{}' reads as idle, and text that does not
  // parse or has a wrong type reads as error with a fixed message. Other states keep their status,
  // so a failed row with 'not json' stays failed with null data and its own 'boom', and '[1]' is
  // passed on as it is. The status comes back in lower case, "PENDING" as "pending".
  const Case cases[] = {
      {"Completed", "'" + shown.dump() + "'", "NULL", "completed", shown, nullptr},
      {"completed", "'{}'", "'kept'", "idle", nullptr, "kept"},
      {"completed", "'{\"markdown\":\"\",\"summary_json\":[{\"text\":\"x\"}]}'", "NULL", "idle", nullptr, nullptr},
      {"completed", "NULL", "NULL", "error", nullptr, "Stored summary data is missing or invalid. Generate the summary again."},
      {"completed", "'not json'", "NULL", "error", nullptr, "Stored summary data is missing or invalid. Generate the summary again."},
      {"completed", "'{\"markdown\":5}'", "NULL", "error", nullptr, "Stored summary data is missing or invalid. Generate the summary again."},
      {"PENDING", "'" + shown.dump() + "'", "NULL", "pending", shown, nullptr},
      {"failed", "'not json'", "'boom'", "failed", nullptr, "boom"},
      {"failed", "'[1]'", "'boom'", "failed", json::array({1}), "boom"},
  };
  for (const auto& c : cases) {
    row("m-get", c.status, c.result, c.error);
    // Indexing a const json requires the key to exist, so the reply has to carry data and error
    // even when they are null.
    const json got = get("m-get");
    EXPECT_EQ(got["status"], c.want_status) << c.status << " " << c.result;
    EXPECT_EQ(got["data"], c.want_data) << c.status << " " << c.result;
    EXPECT_EQ(got["error"], c.want_error) << c.status << " " << c.result;
    EXPECT_EQ(got["meetingName"], "Weekly");
    // The two times are treated differently: the start is rewritten with nine fraction digits and
    // a Z, while the end comes back exactly as row() stored it.
    EXPECT_EQ(got["start"], "2025-03-04T09:15:02.000000000Z");
    EXPECT_EQ(got["end"], "2025-03-04T09:16:00+00:00");
  }

  // Reasoning left in a stored result is cleaned from what is shown, not from the row.
  row("m-get", "completed", "'" + json{{"markdown", "<think>plan</think>## A"}, {"reasoning", "r"}}.dump() + "'");
  const json redacted = get("m-get");
  EXPECT_EQ(redacted["status"], "completed") << "classified after the cleaning";
  // The <think> pair is cut out of the markdown, the reasoning key is dropped, and a flag tells
  // the page that something was removed.
  EXPECT_EQ(redacted["data"], (json{{"markdown", "## A"}, {"reasoning_stripped", true}}));
  EXPECT_NE(column("m-get", "result").find("<think>"), std::string::npos);
  // An unterminated marker survives the cleaning: the completed document is invalid.
  row("m-get", "completed", "'" + json{{"markdown", "## A <think> never closed"}}.dump() + "'");
  EXPECT_EQ(get("m-get")["status"], "error");
}

TEST(DocumentChecks, SaveableAndClasses) {
  using C = checks::CompletedSummaryClass;
  // In these initialisers a doubled brace makes an object and a third level wraps it in an array,
  // so {{{"text", "   "}}} is a list with one block. The cases show that blank text is not
  // content, that text in nested children is, that MeetingName alone does not count, and that a
  // marker under english_cache does not spoil the document.
  const std::pair<json, C> cases[] = {
      {json::object(), C::Empty},
      {json::array(), C::Invalid},
      {json{{"summary_json", json::array()}}, C::Empty},
      {json{{"summary_json", {{{"children", {{{"content", {{{"text", "deep"}}}}}}}}}}}, C::HasContent},
      {json{{"summary_json", {{{"text", "   "}}}}}, C::Empty},
      {json{{"english_cache", {{"markdown", "<think>"}}}, {"markdown", "ok"}}, C::HasContent},
      {json{{"MeetingName", "x"}, {"s1", {{"blocks", {{{"content", "Agreed budget"}}}}}}}, C::HasContent},
      {json{{"MeetingName", "x"}, {"s1", {{"blocks", {{{"content", "  "}}}}}}}, C::Empty},
      {json{{"s1", {{"blocks", {{{"content", "<think>"}}}}}}}, C::HasContent},  // section blocks are not searched for markers
  };
  for (const auto& [doc, cls] : cases) EXPECT_EQ(checks::classify_completed_summary(doc), cls) << doc.dump();
  // No document at all is Invalid, not Empty, which fits the error status the read test expects
  // for a completed row with a NULL result.
  EXPECT_EQ(checks::classify_completed_summary(std::nullopt), C::Invalid);
}

TEST_F(SummaryCommands, LanguageCommands) {
  const auto folder = h.root() / "m-lang";
  fs::create_directories(folder);
  add_meeting("m-lang", "L", folder.string());
  add_meeting("m-none", "N");
  // A folder path of two spaces must count as no folder, just like the missing one of m-none.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m-blank', 'B', '2025-01-01T00:00:00+00:00', "
       "'2025-01-01T00:00:00+00:00', '  ')");
  // A null second entry marks a command that only reads; for the others it names the argument that
  // carries the language.
  const std::pair<const char*, const char*> commands[] = {{"api_get_meeting_summary_language", nullptr},
                                                          {"api_save_meeting_summary_language", "summaryLanguage"},
                                                          {"api_get_meeting_detected_summary_language", nullptr},
                                                          {"api_save_meeting_detected_summary_language", "detectedSummaryLanguage"}};
  for (const auto& [name, value_key] : commands) {
    for (const char* meeting : {"m-none", "m-blank"}) {
      json args{{"meetingId", meeting}};
      if (value_key) args[value_key] = "da";
      // Without a folder even a save of "da" succeeds, but it answers a null language and
      // local_fallback, which tells the caller that nothing went into metadata.
      EXPECT_EQ(ok(name, args), (json{{"language", nullptr}, {"storage", "local_fallback"}})) << name << " " << meeting;
    }
    // The save commands are called here without their language argument, and the unknown meeting
    // must still be the fault they report.
    EXPECT_EQ(fails(name, {{"meetingId", "nobody"}}), "Meeting not found: nobody") << name;
  }
  // No call has named m-lang so far, so the saves below are the first that may create its metadata
  // file.
  EXPECT_FALSE(fs::exists(folder / "metadata.json"));

  // The code is stored and answered in lower case, "EN" as "en".
  EXPECT_EQ(ok("api_save_meeting_summary_language", {{"meetingId", "m-lang"}, {"summaryLanguage", "EN"}}),
            (json{{"language", "en"}, {"storage", "metadata"}}));
  EXPECT_EQ(ok("api_save_meeting_detected_summary_language", {{"meetingId", "m-lang"}, {"detectedSummaryLanguage", "da"}}),
            (json{{"language", "da"}, {"storage", "metadata"}}));
  // The detected language was saved as "da" in between, so an "en" here proves that the two values
  // are kept apart.
  EXPECT_EQ(ok("api_get_meeting_summary_language", {{"meetingId", "m-lang"}}), (json{{"language", "en"}, {"storage", "metadata"}}));
  EXPECT_EQ(fails("api_save_meeting_summary_language", {{"meetingId", "m-lang"}, {"summaryLanguage", "Klingon"}}),
            "Unsupported summary language: Klingon");
  // A null language clears the choice, and storage stays metadata because the folder was used.
  EXPECT_EQ(ok("api_save_meeting_summary_language", {{"meetingId", "m-lang"}, {"summaryLanguage", nullptr}}),
            (json{{"language", nullptr}, {"storage", "metadata"}}));
  // The detected value must outlive both the refused save and the clearing of the chosen language.
  EXPECT_EQ(ok("api_get_meeting_detected_summary_language", {{"meetingId", "m-lang"}}), (json{{"language", "da"}, {"storage", "metadata"}}));

  // An empty list is a normal answer with a reason, not a failure.
  EXPECT_EQ(ok("api_detect_transcript_summary_language", {{"transcriptTexts", json::array()}}), (json{{"language", nullptr}, {"reason", "empty"}}));
  EXPECT_EQ(ok("api_detect_transcript_summary_language",
               {{"transcriptTexts", {"Vi skal have budgettet færdigt inden fredag, og alle skal sende deres tal til Anne i morgen."}}}),
            (json{{"language", "da"}, {"reason", "detected"}}));
  // Only the refusal matters here, so the error text is left unchecked.
  EXPECT_FALSE(h.call("api_detect_transcript_summary_language", {{"transcriptTexts", "not a list"}}));
}

}  // namespace summary_commands_test
}  // namespace
