// A write-up from the page's start command to its event, against a real database file and a fake
// OpenAI-compatible endpoint: the stored result with its English cache, the meeting renamed, the
// cache saving the report call of a later run into another language, supersede, cancel, and the
// failures that must reach the page.

#include "outcome_fixture.h"

#include <fstream>

#include "api/session_commands.h"
#include "outcome/run_control.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "text/unicode.h"

namespace {
namespace outcome_run_integration_test {

using namespace summary_test;

json start(OutcomeFixture& f, const std::string& meeting, const std::string& text, std::optional<std::string> language = std::nullopt) {
  json args{{"text", text}, {"model", "custom-openai"}, {"modelName", "m"}, {"meetingId", meeting}, {"templateId", "standard_meeting"}};
  if (language) args["summaryLanguage"] = *language;
  return f.ok("api_process_transcript", args);
}

class OutcomeRun : public OutcomeFixture {};

// Real-time waits are generous: the suite runs at several times the cores.
using app_lib::test_support::eventually;

TEST_F(OutcomeRun, WritesTheOutcomeRenamesTheMeetingAndReusesTheEnglishForATranslation) {
  const auto folder = h.root() / "m-run";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "metadata.json") << R"({"meeting_name":"Untitled","version":1})";
  add_meeting("m-run", "Untitled", folder.string());
  // What a reader finds at the moment the outcome turns completed (the processing page opens the
  // meeting then): the meeting already under its new name.
  exec("CREATE TABLE seen_at_completion (title TEXT); CREATE TRIGGER seen AFTER UPDATE OF status ON summary_processes "
       "WHEN NEW.status = 'completed' BEGIN INSERT INTO seen_at_completion SELECT title FROM meetings WHERE id = NEW.meeting_id; END;");
  const json answer = start(*this, "m-run", kTranscript);
  EXPECT_EQ(answer["message"], "Summary generation started");
  const std::string process_id = answer["process_id"];
  ASSERT_EQ(process_id.size(), 30u) << process_id;  // nine fraction digits and "Z"
  ASSERT_TRUE(wait_events("outcome-written", "m-run", 1));
  EXPECT_EQ(events("outcome-failed", "m-run").size(), 0u);

  EXPECT_EQ(model.calls(), std::vector<std::string>{"report"}) << "an English transcript needs no normalisation";
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm-run'"), "completed");
  EXPECT_EQ(brisel_core::database::parse_db_time(text("SELECT start_time AS v FROM summary_processes WHERE meeting_id = 'm-run'")),
            brisel_core::database::parse_db_time(process_id));
  const json stored = json::parse(text("SELECT result AS v FROM summary_processes WHERE meeting_id = 'm-run'"));
  EXPECT_EQ(stored["markdown"], "## Summary\n\nThe team agreed the budget.\n\n## Action Items\n\n- Ann sends the sheet");
  EXPECT_EQ(stored["english_cache"]["markdown"].get<std::string>().substr(0, 15), "# Budget review");
  EXPECT_EQ(stored["english_cache"]["source"]["max_tokens"], nullptr) << "a stored maxTokens of -1 counts as absent";
  EXPECT_EQ(stored["english_cache"]["output_language"], nullptr);
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm-run'"), "Budget review");
  EXPECT_EQ(text("SELECT title AS v FROM seen_at_completion"), "Budget review");
  EXPECT_EQ(text("SELECT meeting_name AS v FROM transcript_chunks WHERE meeting_id = 'm-run'"), "Budget review");
  EXPECT_EQ(text("SELECT chunk_size || '/' || overlap AS v FROM transcript_chunks WHERE meeting_id = 'm-run'"), "40000/1000");
  // The hook rewrote meeting.md, with the new title, before the event went out.
  std::ifstream md(folder / "meeting.md");
  std::string first_line;
  std::getline(md, first_line);
  EXPECT_EQ(first_line, "# Budget review");
  // metadata.json follows the new name as the database does.
  std::ifstream metadata(folder / "metadata.json");
  EXPECT_EQ(json::parse(metadata), json::parse(R"({"meeting_name":"Budget review","version":1})"));

  // Same transcript and settings, another language: only the translation call is made.
  model.clear();
  start(*this, "m-run", kTranscript, "da");
  ASSERT_TRUE(wait_events("outcome-written", "m-run", 2));
  EXPECT_EQ(model.calls(), std::vector<std::string>{"translate"});
  const json danish = json::parse(text("SELECT result AS v FROM summary_processes WHERE meeting_id = 'm-run'"));
  EXPECT_EQ(danish["markdown"], "## Resumé\n\nHoldet godkendte budgettet.");
  EXPECT_EQ(danish["english_cache"]["output_language"], "Danish");
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm-run'"), "Budgetgennemgang");

  // Danish again: the cache was made for Danish, so the report is written afresh.
  model.clear();
  start(*this, "m-run", kTranscript, "da");
  ASSERT_TRUE(wait_events("outcome-written", "m-run", 3));
  EXPECT_EQ(model.calls(), (std::vector<std::string>{"report", "translate"}));
}

TEST_F(OutcomeRun, ANewerStartSupersedesTheRunningOneWhichWritesAndSendsNothing) {
  add_meeting("m-super");
  app_lib::test_support::LogCapture log;
  const json first = start(*this, "m-super", kTranscript + " SLOW");
  // Wait until the first run is inside its model call.
  ASSERT_TRUE(eventually([&] { return !model.calls().empty(); }));
  ASSERT_EQ(model.calls().size(), 1u);
  const json second = start(*this, "m-super", kTranscript);
  EXPECT_GT(second["process_id"].get<std::string>(), first["process_id"].get<std::string>());
  ASSERT_TRUE(wait_events("outcome-written", "m-super", 1));
  // The first run ends on its cancelled token, and its (guarded) end finds the record another's.
  ASSERT_TRUE(eventually([&] { return log.count("Skipped a stale cancellation of meeting_id=m-super") == 1; }));
  EXPECT_EQ(events("outcome-written", "m-super").size(), 1u);
  EXPECT_EQ(events("outcome-failed", "m-super").size(), 0u);
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm-super'"), "completed");
  EXPECT_EQ(brisel_core::database::parse_db_time(text("SELECT start_time AS v FROM summary_processes WHERE meeting_id = 'm-super'")),
            brisel_core::database::parse_db_time(second["process_id"].get<std::string>()));
  // The old run's id no longer cancels anything.
  EXPECT_EQ(ok("api_cancel_summary", {{"meetingId", "m-super"}, {"processId", first["process_id"]}})["message"],
            "No active summary generation to cancel");
}

TEST_F(OutcomeRun, CancelStopsTheRunKeepsThePreviousResultAndSendsNoFailure) {
  add_meeting("m-cancel");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES ('m-cancel', 'completed', "
       "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}')");
  const json started = start(*this, "m-cancel", kTranscript + " SLOW");
  ASSERT_TRUE(eventually([&] { return !model.calls().empty(); }));
  EXPECT_EQ(text("SELECT status || ' ' || result_backup AS v FROM summary_processes WHERE meeting_id = 'm-cancel'"),
            "PENDING {\"markdown\":\"old\"}");

  EXPECT_EQ(fails("api_cancel_summary", {{"meetingId", "m-cancel"}, {"processId", "yesterday"}}), "Invalid summary process ID");
  const json cancelled = ok("api_cancel_summary", {{"meetingId", "m-cancel"}, {"processId", started["process_id"]}});
  EXPECT_EQ(cancelled, (json{{"cancelled", true}, {"message", "Summary generation cancelled successfully"}, {"meeting_id", "m-cancel"}}));
  // The fake model holds a SLOW call for a minute: ending well before that shows the cancel reached the call.
  EXPECT_TRUE(eventually([] { return !brisel_core::outcome::summary_service::has_registration("m-cancel"); },
                         std::chrono::seconds(30)))
      << "the run ended promptly";
  EXPECT_EQ(text("SELECT status || '|' || error || '|' || result AS v FROM summary_processes WHERE meeting_id = 'm-cancel'"),
            "cancelled|Generation was cancelled by user|{\"markdown\":\"old\"}");
  EXPECT_EQ(events("outcome-failed", "m-cancel").size(), 0u) << "the cancel already moved the record; the run sends nothing";
  EXPECT_EQ(events("outcome-written", "m-cancel").size(), 0u);
}

TEST_F(OutcomeRun, FailuresReachThePageWithTheBareText) {
  add_meeting("m-fail");
  // An unknown provider fails inside the run; the page learns it from "outcome-failed".
  ok("api_process_transcript", {{"text", "x"}, {"model", "nonsense"}, {"modelName", "m"}, {"meetingId", "m-fail"}});
  ASSERT_TRUE(wait_events("outcome-failed", "m-fail", 1));
  EXPECT_EQ(events("outcome-failed", "m-fail")[0]["error"], "Unsupported LLM provider: nonsense");
  EXPECT_EQ(text("SELECT status || '|' || error AS v FROM summary_processes WHERE meeting_id = 'm-fail'"),
            "failed|Unsupported LLM provider: nonsense");

  // A store that refuses the completion: the run is failed and the page told, not left "writing".
  exec("CREATE TRIGGER refuse_completion BEFORE UPDATE ON summary_processes WHEN NEW.status = 'completed' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  start(*this, "m-fail", kTranscript);
  ASSERT_TRUE(wait_events("outcome-failed", "m-fail", 2));
  EXPECT_NE(events("outcome-failed", "m-fail")[1]["error"].get<std::string>().find("disk is full"), std::string::npos);
  EXPECT_EQ(text("SELECT status AS v FROM summary_processes WHERE meeting_id = 'm-fail'"), "failed");
  EXPECT_EQ(events("outcome-written", "m-fail").size(), 0u);
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm-fail'"), "Untitled") << "no rename without a stored outcome";
}

TEST_F(OutcomeRun, RepliesWithNothingToShowOrTooLargeToKeepFail) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"an empty title", "# ", "Final summary returned no visible summary content after reasoning removal"},
      {"an empty title over an empty line", "#\n\n", "Final summary returned no visible summary content after reasoning removal"},
      {"several empty headings", "#\n\n# \n\n#", "Final summary returned no visible summary content after reasoning removal"},
      {"a title over empty headings", "# Weekly\n\n## \n#", "Final summary contains no visible content after title removal"},
      {"larger than a reply may be", "# Budget\n\n" + std::string(5 * 1024 * 1024, 'a'),
       "The model's reply is larger than 4 MiB, the most that is accepted"},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_meeting(std::string("m-") + std::to_string(failures));
    const std::string meeting = "m-" + std::to_string(failures++);
    model.answer_reports_with(c.reply);
    start(*this, meeting, kTranscript);
    ASSERT_TRUE(eventually([&] { return events("outcome-failed", meeting).size() + events("outcome-written", meeting).size() > 0; }));
    ASSERT_EQ(events("outcome-failed", meeting).size(), 1u);
    EXPECT_EQ(events("outcome-failed", meeting)[0]["error"], c.error);
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(result, '<null>') AS v FROM summary_processes WHERE meeting_id = '" + meeting + "'"),
              "failed|<null>");
    EXPECT_EQ(events("outcome-written", meeting).size(), 0u);
  }
}

// What a provider sends, through the real write-up and Ask: each escape sequence goes as far as its
// form goes and no further, and an answer or error holding bytes that are not UTF-8, a lone
// surrogate or escapes is stored readable, so that the panel's reads answer.
TEST_F(OutcomeRun, AProvidersTextIsKeptButForItsControlsAndEveryReadAnswers) {
  app_lib::api::session_commands::register_commands(h.table());
  add_meeting("m-text");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('l1', 'm-text', 'We ship Friday', "
       "'00:00', 1)");
  // Valid UTF-8 without a control character (line feeds and tabs aside).
  const auto readable = [](const std::string& text) {
    if (!brisel_core::text::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
    }
    return true;
  };
  const auto reads_answer = [&](const std::string& name) {
    SCOPED_TRACE(name);
    auto summary = h.call("api_get_summary", {{"meetingId", "m-text"}});
    ASSERT_TRUE(summary) << summary.error();
    auto session = h.call("api_get_session", {{"meetingId", "m-text"}});
    ASSERT_TRUE(session) << session.error();
  };

  const struct {
    const char* name;
    std::string paragraph;  // after the title line "# T"
    std::string kept;
  } answers[] = {
      {"an OSC without its end", "Before \x1b]0;title After the title comes the whole rest of the write-up.",
       "Before 0;title After the title comes the whole rest of the write-up."},
      {"ESC before a letter, and CSI", "Alpha \x1bHello and \x1b[1mBold\x1b[0m end.", "Alpha Hello and Bold end."},
      {"an OSC ended by BEL, by ESC \\ and by U+009C", "A\x1b]0;x\aB\x1b]8;;https://x\x1b\\C\x1b]2;y\xc2\x9c" "D", "ABCD"},
      {"a two-byte escape, a character set, a C1 control", "a\x1b" "7b\x1b(Bc\xc2\x85" "d", "abcd"},
      {"a lone carriage return", "One\rTwo", "One\nTwo"},
  };
  std::size_t written = 0;
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    model.answer_reports_with("# T\n\n" + c.paragraph);
    start(*this, "m-text", kTranscript);
    ASSERT_TRUE(wait_events("outcome-written", "m-text", ++written));
    EXPECT_EQ(json::parse(text("SELECT result AS v FROM summary_processes WHERE meeting_id = 'm-text'"))["markdown"], c.kept);

    // Ask's model answers in JSON of its own, every control written as a "\u" escape.
    model.answer_reports_with(json{{"found", true}, {"answer", c.paragraph}, {"cited_line_ids", {"L1"}}}.dump(-1, ' ', true));
    auto asked = h.call("api_ask", {{"meetingId", "m-text"}, {"question", "When do we ship?"}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ((*asked)["answer"], c.kept);
    reads_answer(c.name);
  }

  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;  // what the stored error begins with
  } failures[] = {
      {"an invalid byte", 200, R"({"choices":[{"message":{"content":"# T\n\nbad )" "\xff\xfe" R"( bytes and the rest."}}]})",
       "Failed to parse LLM response: "},
      {"a lone surrogate", 200, R"({"choices":[{"message":{"content":"# T\n\nbad \ud800 half and the rest."}}]})",
       "Failed to parse LLM response: "},
      {"an escape-laden 502", 502, "upstream \x1b[31mdown\x1b[0m \x07 now", "LLM API request failed with status 502 Bad Gateway: upstream down  now"},
  };
  std::size_t failed = 0;
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    model.answer_reports_raw(c.status, c.body);
    start(*this, "m-text", kTranscript);
    ASSERT_TRUE(wait_events("outcome-failed", "m-text", ++failed));
    const std::string stored = text("SELECT error AS v FROM summary_processes WHERE meeting_id = 'm-text'");
    EXPECT_TRUE(stored.starts_with(c.error)) << stored;
    EXPECT_TRUE(readable(stored)) << stored;
    EXPECT_EQ(events("outcome-failed", "m-text").back()["error"], stored);
    auto asked = h.call("api_ask", {{"meetingId", "m-text"}, {"question", "When do we ship?"}});
    ASSERT_FALSE(asked);
    EXPECT_TRUE(readable(asked.error().get<std::string>())) << asked.error();
    reads_answer(c.name);
  }

  // A row an older version stored with a byte that is not UTF-8 still reads, the byte replaced.
  exec("UPDATE summary_processes SET error = CAST(x'6261642062797465ff21' AS TEXT) WHERE meeting_id = 'm-text'");
  auto summary = h.call("api_get_summary", {{"meetingId", "m-text"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["error"], "bad byte\xEF\xBF\xBD!");
  reads_answer("a stored byte that is not UTF-8");
}

TEST_F(OutcomeRun, AStartForAnUnknownMeetingFailsClearly) {
  const std::string error = fails("api_process_transcript", {{"text", "x"}, {"model", "openai"}, {"modelName", "m"}, {"meetingId", "nobody"}});
  EXPECT_TRUE(error.starts_with("Failed to initialize process: ")) << error;
  EXPECT_FALSE(brisel_core::outcome::summary_service::has_registration("nobody"));
}

}  // namespace outcome_run_integration_test
}  // namespace
