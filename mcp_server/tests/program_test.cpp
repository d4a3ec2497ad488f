// The real brisel-mcp program as an assistant starts it: its environment, the handshake, how it
// ends, and what each tool answers, against a stand-in local API that records every request.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_client.h"
#include "child_process.h"
#include "fake_api.h"
#include "server.h"
#include "support/eventually.h"

namespace {

using json = nlohmann::json;
using mcp_test::Child;

// The closing newline belongs to the constant, because it is compared with the whole of standard
// error and not with a single line.
const std::string kMissingKey =
    "BRISEL_API_KEY is not set. Get your key from Settings -> Developer API in the Brisel app, then set it in this server's environment.\n";

// Only the revision and the id vary. The id defaults to 1, which the handshake test expects back
// in the answer.
json initialize_request(const std::string& revision, int id = 1) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "initialize"},
          {"params", {{"protocolVersion", revision}, {"capabilities", json::object()}, {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}};
}

// A running brisel-mcp whose every line of output must be a JSON-RPC message.
class Session {
 public:
  // Starts the program but sends nothing, so a test calls handshake() before it uses a tool. `env`
  // should not name the two variables added here: Child replaces inherited entries, but passes on
  // two of its own with the same name side by side.
  explicit Session(const std::string& base_url, const std::string& key = "brsl_lsk_test", std::vector<std::string> env = {})
      : child_(with(std::move(env), {"BRISEL_API_KEY=" + key, "BRISEL_API_BASE_URL=" + base_url})) {}

  Child& child() { return child_; }

  // Waits up to the 20 seconds of read_line. Silence throws with the program's standard error in
  // the text, which tells more than a missing line would. json::parse throws as well, so a stray
  // log line on standard output fails the test.
  json next() {
    auto line = child_.read_line();
    if (!line) throw std::runtime_error("no message from brisel-mcp; its errors: " + child_.stderr_text());
    json message = json::parse(*line);
    EXPECT_EQ(message["jsonrpc"], "2.0") << *line;
    return message;
  }

  // Takes the next line as the answer without comparing ids, so no unread message may be waiting
  // when it is called. dump() without an indent writes no line breaks, which keeps the message to
  // the one line the protocol allows.
  json request(const json& message) {
    child_.send(message.dump());
    return next();
  }

  // The second message is a notification: it has no id and gets no answer, so nothing is read
  // after it. Waiting for a line here would run into the timeout.
  json handshake(const std::string& revision = "2025-06-18") {
    json answer = request(initialize_request(revision));
    child_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return answer;
  }

  // With `with_arguments` false the member is left out altogether, which is a different message
  // from one whose arguments are null or {}.
  json call(const std::string& tool, const json& arguments, bool with_arguments = true) {
    json params = {{"name", tool}};
    if (with_arguments) params["arguments"] = arguments;
    return request({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"}, {"params", params}});
  }

 private:
  static std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Its destructor closes standard input and kills a program that was not waited for, so a test
  // that stops at a failed ASSERT leaves no process behind.
  Child child_;
  // call() counts up before use, so its first id is 101, clear of the small ids the tests write by
  // hand.
  int id_ = 100;
};

TEST(McpProgram, WithoutAKeyItSaysWhereToGetOneAndEndsWith1) {
  // Three ways to have no usable key: the bare name removes the variable, the second entry sets it
  // to an empty text, and the third holds bytes that are not UTF-8. All three must lead to the
  // same sentence.
  for (const std::string env : {"BRISEL_API_KEY", "BRISEL_API_KEY=", "BRISEL_API_KEY=\xff\xfe"}) {
    Child child({env});
    // The program may already be gone when this is written. Child ignores SIGPIPE and the result
    // of the write, so either order of events passes.
    child.send(initialize_request("2025-06-18").dump());
    // Standard input is still open here, so the exit must come from the missing key and not from
    // the end of input.
    EXPECT_EQ(child.wait(), 1) << env;
    EXPECT_EQ(child.stderr_text(), kMissingKey) << env;
    EXPECT_EQ(child.rest_of_stdout(), "") << env;
  }
  // Pins the length of the constant, newline included, so that changing the sentence here and in
  // the program alike still trips a check.
  EXPECT_EQ(kMissingKey.size(), 132u);
}

TEST(McpProgram, TheHandshakeAnswersTheAskedRevisionWhenKnownElseTheDefault) {
  // Holds the whole result except protocolVersion, which is compared by itself and then erased.
  // Equality of whole objects also fails on a member that was added.
  const json expected_rest = {{"capabilities", {{"tools", json::object()}}},
                              {"serverInfo", {{"name", "brisel-mcp"}, {"version", "0.4.3"}}},
                              {"instructions", "Read-only access to Brisel meetings, transcripts, and summaries via the local REST API."}};
  // Each pair is the revision asked for and the one expected back. The first three are echoed;
  // 1999-01-01 is unknown and gets 2025-11-25.
  for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2026-07-28", "2026-07-28"}, {"1999-01-01", "2025-11-25"}}) {
    // The handshake and ping need nothing from the local API, so no fake is started and the base
    // URL need not lead anywhere.
    Session s("http://127.0.0.1:9/api/v1");
    const json answer = s.handshake(asked);
    EXPECT_EQ(answer["id"], 1);
    json result = answer["result"];
    EXPECT_EQ(result["protocolVersion"], answered) << asked;
    result.erase("protocolVersion");
    EXPECT_EQ(result, expected_rest);
    // The id is a string this time, and the ping's result must be an empty object, not null.
    EXPECT_EQ(s.request({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}})["result"], json::object());
    s.child().close_stdin();
    EXPECT_EQ(s.child().wait(), 0) << "closing standard input after the handshake ends it normally";
    // Nothing may be left over: an answer to the initialized notification would show up here as an
    // extra line.
    EXPECT_EQ(s.child().rest_of_stdout(), "");
  }
}

TEST(McpProgram, AConnectionThatEndsOrStraysBeforeTheHandshakeEndsWith1) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  // Each row leaves the handshake unfinished in another way. The second gets as far as initialize
  // but lacks the initialized notification, so closing the input there is still a failure, unlike
  // the same close after a full handshake.
  for (const Case& c : std::vector<Case>{
           {"input closed at once", {}},
           {"input closed after initialize", {initialize_request("2025-06-18").dump()}},
           {"a request before initialize", {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}},
           {"not JSON", {"hello"}},
       }) {
    Child child({"BRISEL_API_KEY=k", "BRISEL_API_BASE_URL=http://127.0.0.1:9/api/v1"});
    for (const auto& line : c.lines) child.send(line);
    child.close_stdin();
    // Waiting before reading loses nothing: what the program wrote stays in the pipes after it has
    // ended.
    EXPECT_EQ(child.wait(), 1) << c.what;
    const std::string err = child.stderr_text();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << c.what << ": " << err;
    // An answer is allowed here, as after the initialize of the second row, so the output may be
    // empty or not; a line that does come must be JSON-RPC.
    const std::string out = child.rest_of_stdout();
    for (std::string_view rest = out; !rest.empty();) {
      const auto nl = rest.find('\n');
      EXPECT_EQ(json::parse(rest.substr(0, nl))["jsonrpc"], "2.0") << c.what;
      rest.remove_prefix(nl + 1);
    }
  }
}

TEST(McpProgram, ToolsAreListedWithTheirFixedSchemas) {
  Session s("http://127.0.0.1:9/api/v1");
  s.handshake();
  const json tools = s.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}})["result"]["tools"];
  // The JSON library turns a braced list of plain strings into an array, so the type reads
  // ["integer","null"]: the argument may be a number, null or absent.
  const json nullable = {{"type", {"integer", "null"}}, {"format", "int64"}, {"default", nullptr}};
  // Takes the schema by value, so `nullable` stays without a description and can serve all four
  // limit and offset properties.
  auto with = [](json schema, const char* description) {
    schema["description"] = description;
    return schema;
  };
  // The order of the three tools counts, since JSON arrays compare element by element; the order
  // of members inside an object does not. The line breaks within the descriptions are part of the
  // text and are compared too.
  const json expected = json::array({
      {{"name", "check_connection"},
       {"description", "Check whether the Brisel local API is reachable."},
       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}},
      {{"name", "get_meeting"},
       {"description",
        "Get a meeting by id. Always returns metadata; pass `include` to also get its \"summary\" and/or \"transcript\" in the same call. "
        "`include` defaults to [\"summary\"]."},
       {"inputSchema",
        {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
         {"type", "object"},
         {"required", {"meeting_id"}},
         {"properties",
          {{"meeting_id", {{"type", "string"}, {"description", "The meeting id."}}},
           {"include",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"default", {"summary"}},
             {"description",
              "Which extra parts to include beyond the meeting's metadata (which is always\nreturned): \"summary\", \"transcript\". Defaults "
              "to [\"summary\"]. Add \"transcript\" only\nwhen you need the raw transcript text -- it can be long and is paginated via\n"
              "`limit`/`offset` below."}}},
           {"limit", with(nullable, "Maximum number of transcript segments to return, if \"transcript\" is included.\nDefaults to 50, capped at 200.")},
           {"offset", with(nullable, "Number of transcript segments to skip, if \"transcript\" is included. Defaults to 0.")}}}}}},
      {{"name", "list_meetings"},
       {"description", "List meetings, newest first."},
       {"inputSchema",
        {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
         {"type", "object"},
         {"properties",
          {{"limit", with(nullable, "Maximum number of meetings to return. Defaults to 50.")},
           {"offset", with(nullable, "Number of meetings to skip. Defaults to 0.")}}}}}},
  });
  EXPECT_EQ(tools, expected);
}

// The framework builds a new fixture for each test, so each has its own fake API and its own
// running program, already past the handshake. Requests recorded in one test cannot show up in
// another.
class McpTools : public ::testing::Test {
 protected:
  // Keys are exact encoded targets, so a query written another way falls through to the fake's
  // 404. Some bodies have odd spacing or unsorted members on purpose of comparison: they show
  // whether a tool passes the text on or parses and writes it anew.
  McpTools()
      : api({
            {"/api/v1/health", {200, R"({"status":"ok"})"}},
            {"/api/v1/meetings", {200, R"({"meetings":[],"total":0})"}},
            {"/api/v1/meetings?offset=10", {200, R"({"meetings":[] , "total":12})"}},
            {"/api/v1/meetings?limit=500&offset=-2", {200, "passed on"}},
            {"/api/v1/meetings/m-1", {200, R"({"title":"Stand-up","id":"m-1","tag":null,"z":{"y":2,"b":[3,{"d":1,"c":0}]}})"}},
            {"/api/v1/meetings/m-1/summary", {200, R"({"status":"completed","result":"{\"b\":1}","meeting_id":"m-1"})"}},
            {"/api/v1/meetings/m-1/transcript?limit=50", {200, R"({"transcripts":[{"id":"t-1","audio_start_time":1.5}],"total":1})"}},
            {"/api/v1/meetings/m-1/transcript?limit=200", {200, R"({"transcripts":[],"total":1})"}},
            {"/api/v1/meetings/m-1/transcript?limit=20&offset=40", {200, R"({"transcripts":[],"total":1})"}},
            {"/api/v1/meetings/m-1/transcript?limit=-1", {200, R"({"transcripts":[],"total":1})"}},
            {"/api/v1/meetings/m-2", {200, R"({"id":"m-2"})"}},
            {"/api/v1/meetings/m-bad", {200, "<html>"}},
            {"/api/v1/meetings/m-bad-summary", {200, R"({"id":"m-bad-summary"})"}},
            {"/api/v1/meetings/m-bad-summary/summary", {200, ""}},
            {"/api/v1/meetings/m-500", {500, "database is locked"}},
            {"/api/v1/meetings/m-limited", {429, R"({"error":"Rate limit exceeded"})"}},
            {"/api/v1/meetings/m-key", {401, R"({"error":"Missing or invalid API key"})"}},
            {"/api/v1/meetings/a%2Fb%3Fc%20%2E%2E", {200, R"({"id":"a/b?c .."})"}},
        }),
        session(api.base_url(), "brsl_lsk_test") {
    session.handshake();
  }

  // Must stay declared before `session`: members are built in this order, and the session needs
  // the fake's port. Destruction runs the other way, so the program is ended before the API it
  // talks to.
  mcp_test::FakeApi api;
  Session session;
};

TEST_F(McpTools, EachToolAnswersItsGoldenTextAfterExactlyItsRequests) {
  const std::string unauthorized =
      "Unauthorized -- check that BRISEL_API_KEY is correct and not stale (regenerating the key in Settings invalidates the old one).";
  // `text` has three readings: empty means the text is not compared, an ending of colon and space
  // makes it a prefix, and anything else must match in full. `targets` lists the requests in the
  // order expected.
  struct Case {
    const char* what;
    std::string tool;
    json arguments;
    std::string text;
    bool is_error;
    std::vector<std::string> targets;
  };
  // A limit of 500 shows how the tools differ: list_meetings sends 500, get_meeting sends 200 for
  // the transcript. The cap works only from above, so -1 stays -1. A 404 also depends on the part:
  // m-2 has no summary in the table and yields "summary":null, while its missing transcript fails
  // the whole call. Parts are fetched as metadata, summary, transcript, and a failure ends the
  // sequence.
  const std::vector<Case> cases = {
      {"health", "check_connection", json::object(), R"({"status":"ok"})", false, {"/api/v1/health"}},
      {"the list, unparsed", "list_meetings", json::object(), R"({"meetings":[],"total":0})", false, {"/api/v1/meetings"}},
      {"null counts as absent", "list_meetings", {{"limit", nullptr}, {"offset", 10}}, R"({"meetings":[] , "total":12})", false,
       {"/api/v1/meetings?offset=10"}},
      {"no cap on the list", "list_meetings", {{"limit", 500}, {"offset", -2}}, "passed on", false, {"/api/v1/meetings?limit=500&offset=-2"}},
      {"include absent: metadata and summary, members sorted at every depth", "get_meeting", {{"meeting_id", "m-1"}},
       R"({"meeting":{"id":"m-1","tag":null,"title":"Stand-up","z":{"b":[3,{"c":0,"d":1}],"y":2}},)"
       R"("summary":{"meeting_id":"m-1","result":"{\"b\":1}","status":"completed"}})",
       false, {"/api/v1/meetings/m-1", "/api/v1/meetings/m-1/summary"}},
      {"include empty: metadata only", "get_meeting", {{"meeting_id", "m-2"}, {"include", json::array()}}, R"({"meeting":{"id":"m-2"}})",
       false, {"/api/v1/meetings/m-2"}},
      {"transcript only, 50 lines unless asked", "get_meeting", {{"meeting_id", "m-1"}, {"include", {"transcript"}}},
       R"({"meeting":{"id":"m-1","tag":null,"title":"Stand-up","z":{"b":[3,{"c":0,"d":1}],"y":2}},)"
       R"("transcript":{"total":1,"transcripts":[{"audio_start_time":1.5,"id":"t-1"}]}})",
       false, {"/api/v1/meetings/m-1", "/api/v1/meetings/m-1/transcript?limit=50"}},
      {"a limit over 200 is capped", "get_meeting", {{"meeting_id", "m-1"}, {"include", {"transcript"}}, {"limit", 500}}, "", false,
       {"/api/v1/meetings/m-1", "/api/v1/meetings/m-1/transcript?limit=200"}},
      {"limit and offset", "get_meeting", {{"meeting_id", "m-1"}, {"include", {"transcript"}}, {"limit", 20}, {"offset", 40}}, "", false,
       {"/api/v1/meetings/m-1", "/api/v1/meetings/m-1/transcript?limit=20&offset=40"}},
      {"a negative limit passes unchanged", "get_meeting", {{"meeting_id", "m-1"}, {"include", {"transcript"}}, {"limit", -1}}, "", false,
       {"/api/v1/meetings/m-1", "/api/v1/meetings/m-1/transcript?limit=-1"}},
      {"Summary and other words fetch nothing more; summary twice fetches once", "get_meeting",
       {{"meeting_id", "m-2"}, {"include", {"Summary", "notes", "summary", "summary"}}}, R"({"meeting":{"id":"m-2"},"summary":null})", false,
       {"/api/v1/meetings/m-2", "/api/v1/meetings/m-2/summary"}},
      {"limit and offset unused without the transcript", "get_meeting", {{"meeting_id", "m-2"}, {"include", json::array()}, {"limit", 3}},
       R"({"meeting":{"id":"m-2"}})", false, {"/api/v1/meetings/m-2"}},
      {"a 404 on the transcript fails the call", "get_meeting", {{"meeting_id", "m-2"}, {"include", {"summary", "transcript"}}},
       "Meeting not found.", true, {"/api/v1/meetings/m-2", "/api/v1/meetings/m-2/summary", "/api/v1/meetings/m-2/transcript?limit=50"}},
      {"no such meeting", "get_meeting", {{"meeting_id", "m-9"}}, "Meeting not found.", true, {"/api/v1/meetings/m-9"}},
      {"the id is one encoded segment", "get_meeting", {{"meeting_id", "a/b?c .."}, {"include", json::array()}},
       R"({"meeting":{"id":"a/b?c .."}})", false, {"/api/v1/meetings/a%2Fb%3Fc%20%2E%2E"}},
      {"metadata that is not JSON", "get_meeting", {{"meeting_id", "m-bad"}}, "Failed to parse meeting metadata: ", true,
       {"/api/v1/meetings/m-bad"}},
      {"a summary that is not JSON", "get_meeting", {{"meeting_id", "m-bad-summary"}}, "Failed to parse meeting summary: ", true,
       {"/api/v1/meetings/m-bad-summary", "/api/v1/meetings/m-bad-summary/summary"}},
      {"another status", "get_meeting", {{"meeting_id", "m-500"}}, "Brisel local API returned 500: database is locked", true,
       {"/api/v1/meetings/m-500"}},
      {"rate limited", "get_meeting", {{"meeting_id", "m-limited"}}, "Rate limited by the local API -- wait a moment and retry.", true,
       {"/api/v1/meetings/m-limited"}},
      {"a stale key", "get_meeting", {{"meeting_id", "m-key"}}, unauthorized, true, {"/api/v1/meetings/m-key"}},
  };
  for (const auto& c : cases) {
    // Drops what earlier cases recorded, so the targets compared below belong to this call alone.
    api.clear();
    const json answer = session.call(c.tool, c.arguments);
    // This has to stop the test: `answer` is const, and reading an absent member of a const json
    // value with [] is undefined behaviour.
    ASSERT_TRUE(answer.contains("result")) << c.what << ": " << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(result["isError"], c.is_error) << c.what;
    ASSERT_EQ(result["content"].size(), 1u) << c.what;
    EXPECT_EQ(result["content"][0]["type"], "text") << c.what;
    const std::string text = result["content"][0]["text"];
    // Messages of the JSON parser follow such a prefix; their wording is left open.
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.what << ": " << text;
    } else if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_FALSE(result.contains("structuredContent")) << c.what;
    // Compares count and order as well as content, so a summary fetched twice or a request after a
    // failure is caught.
    EXPECT_EQ(api.targets(), c.targets) << c.what;
  }
  for (const auto& key : api.keys()) EXPECT_EQ(key, "Bearer brsl_lsk_test");
  // Absent arguments read as an empty object.
  EXPECT_EQ(session.call("check_connection", nullptr, false)["result"]["content"][0]["text"], R"({"status":"ok"})");
}

TEST_F(McpTools, MalformedArgumentsAndUnknownToolsAreProtocolErrors) {
  struct Case {
    std::string tool;
    json arguments;
    std::string message;
  };
  // The messages tell a wrong type from a wrong value. 18446744073709551615 is 2^64 - 1: it is an
  // integer, but above the signed maximum 9223372036854775807, so it is an invalid value, while
  // "5" and 1.5 are invalid types. An unknown tool carries the same code as bad arguments and
  // differs in its message.
  for (const Case& c : std::vector<Case>{
           {"get_meeting", json::object(), "failed to deserialize parameters: missing field `meeting_id`"},
           {"get_meeting", {{"meeting_id", 5}}, "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
           {"get_meeting", {{"meeting_id", "m-1"}, {"include", "summary"}},
            "failed to deserialize parameters: invalid type: string \"summary\", expected a sequence"},
           {"get_meeting", {{"meeting_id", "m-1"}, {"include", {1}}}, "failed to deserialize parameters: invalid type: integer `1`, expected a string"},
           {"list_meetings", {{"limit", "5"}}, "failed to deserialize parameters: invalid type: string \"5\", expected i64"},
           {"list_meetings", {{"limit", 1.5}}, "failed to deserialize parameters: invalid type: floating point `1.5`, expected i64"},
           {"list_meetings", {{"offset", 18446744073709551615ULL}},
            "failed to deserialize parameters: invalid value: integer `18446744073709551615`, expected i64"},
           {"list_meetings", json::array(), "failed to deserialize parameters: invalid type: sequence, expected a map"},
           {"delete_meeting", json::object(), "tool not found"},
       }) {
    api.clear();
    const json answer = session.call(c.tool, c.arguments);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32602) << c.message;
    EXPECT_EQ(answer["error"]["message"], c.message);
    // Arguments are read before the API is contacted, so a refused call leaves no request behind.
    EXPECT_TRUE(api.targets().empty());
  }
  // An unknown method has a code of its own, -32601, whereas an unknown tool under the known
  // method tools/call gives -32602.
  const json unknown = session.request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "resources/list"}});
  EXPECT_EQ(unknown["error"]["code"], -32601);
  // The connection goes on after every one of them.
  EXPECT_EQ(session.call("check_connection", json::object())["result"]["isError"], false);
  session.child().close_stdin();
  EXPECT_EQ(session.child().wait(), 0);
}

// Text that opens `depth` arrays and closes them again.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(McpProgram, NestingPastTheBoundIsRefusedWhereverItComesFrom) {
  for (const std::size_t depth : {50'000u, 100'000u}) {
    // Before the handshake: an initialize that nests its capabilities is answered with an error,
    // and the program ends as for any message it cannot take there.
    Child child({"BRISEL_API_KEY=k", "BRISEL_API_BASE_URL=http://127.0.0.1:9/api/v1"});
    // The text is put together by hand around the nested arrays. The three closing braces end
    // capabilities, params and the message, so the line is well-formed JSON and its depth is the
    // one thing wrong with it.
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("clientInfo":{"name":"deep","version":"1"},"capabilities":{"x":)" +
               nested_arrays(depth) + "}}}");
    auto line = child.read_line();
    ASSERT_TRUE(line) << depth << ": no answer; " << child.stderr_text();
    const json answer = json::parse(*line);
    ASSERT_TRUE(answer.contains("error")) << line->substr(0, 200);
    // -32700 is the JSON-RPC code for a parse error: nesting past the bound counts as text that
    // cannot be read.
    EXPECT_EQ(answer["error"]["code"], -32700);
    // Standard input was not closed, so the program ends of its own accord after the refusal.
    EXPECT_EQ(child.wait(), 1) << depth;
    EXPECT_EQ(child.stderr_text().rfind("Error: ", 0), 0u) << depth;

    // While serving: the same line, and a meeting whose metadata nests as deep, are each answered
    // and the connection goes on.
    mcp_test::FakeApi api({{"/api/v1/meetings/deep", {200, "{\"id\":\"deep\",\"x\":" + nested_arrays(depth) + "}"}},
                           {"/api/v1/meetings/shallow", {200, "{\"x\":" + nested_arrays(100) + "}"}},
                           {"/api/v1/health", {200, "ok"}}});
    Session s(api.base_url());
    s.handshake();
    // The same depth after the handshake is refused with the same code, but here the program must
    // keep serving, as the calls below show.
    s.child().send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":)" + nested_arrays(depth) + "}");
    const json refused = s.next();
    ASSERT_TRUE(refused.contains("error")) << depth;
    EXPECT_EQ(refused["error"]["code"], -32700) << depth;
    // Here the nesting arrives in an API body instead of a message, so it is a tool's failure: a
    // result with isError set, not a protocol error. The empty include keeps the call to the
    // metadata request.
    const json result = s.call("get_meeting", {{"meeting_id", "deep"}, {"include", json::array()}})["result"];
    EXPECT_EQ(result["isError"], true) << depth;
    EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind("Failed to parse meeting metadata: ", 0), 0u) << result.dump();
    // Nesting within the bound reads as before.
    EXPECT_EQ(s.call("get_meeting", {{"meeting_id", "shallow"}, {"include", json::array()}})["result"]["content"][0]["text"],
              R"({"meeting":{"x":)" + nested_arrays(100) + "}}");
    EXPECT_EQ(s.call("check_connection", json::object())["result"]["content"][0]["text"], "ok");
    s.child().close_stdin();
    EXPECT_EQ(s.child().wait(), 0) << depth;
  }
}

TEST(McpProgram, NoProxyTheEnvironmentNamesSeesTheKey) {
  std::atomic<int> proxied{0};
  httplib::Server proxy;
  // Runs before any route is looked up, so the proxy needs no routes of its own to count a
  // request. The 502 makes a call that goes through it fail visibly as well.
  proxy.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    // The handler runs on the server's own threads while the test reads the count from its own,
    // hence the atomic.
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  const int proxy_port = proxy.bind_to_any_port("127.0.0.1");
  // Comes before the thread is started, because a failed ASSERT returns at once and destroying a
  // running, unjoined std::thread ends the whole test program.
  ASSERT_GT(proxy_port, 0) << "the proxy could not bind a port";
  std::thread serving([&] { proxy.listen_after_bind(); });
  // A stop that comes before the listening has begun would not end it.
  if (!brisel_core::test_support::eventually([&] { return proxy.is_running(); })) {
    // The thread must be stopped and joined before FAIL, which returns from the test.
    proxy.stop();
    serving.join();
    FAIL() << "the proxy did not begin listening";
  }
  // Not one of the three names a no-proxy list usually holds.
  mcp_test::FakeApi api({{"/api/v1/health", {200, "reached directly"}}}, "127.0.0.2");
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy_port);
  {
    // The proxy variables are set in both spellings. The two bare names at the end remove an
    // inherited exemption list, which could otherwise keep requests off the proxy and let the test
    // pass for the wrong reason.
    Session s(api.base_url(), "brsl_lsk_secret",
              {"http_proxy=" + at, "HTTP_PROXY=" + at, "ALL_PROXY=" + at, "all_proxy=" + at, "NO_PROXY", "no_proxy"});
    s.handshake();
    EXPECT_EQ(s.call("check_connection", json::object())["result"]["content"][0]["text"], "reached directly");
  }
  // The session's scope has closed by now, so the program is gone and no late request can be
  // missed by the count below.
  proxy.stop();
  serving.join();
  EXPECT_EQ(proxied.load(), 0);
  // Exactly one key: the single call reached the API directly and carried the key there.
  EXPECT_EQ(api.keys(), std::vector<std::string>{"Bearer brsl_lsk_secret"});
}

TEST(McpProgram, ALineOrABodyPastItsBoundIsRefusedAndTheConnectionGoesOn) {
  // One byte past the bound serves the health body as it stands. The m-big body wraps the same
  // text in JSON and is longer still.
  const std::string big(brisel_mcp::kMaxBodyBytes + 1, 'x');
  mcp_test::FakeApi api({{"/api/v1/health", {200, big, "text/plain"}},
                         {"/api/v1/meetings/m-big", {200, R"({"id":"m-big","notes":")" + big + R"("})"}},
                         {"/api/v1/meetings/m-1", {200, R"({"id":"m-1"})"}}});
  Session s(api.base_url());
  s.handshake();
  // A message one byte past the bound is not read; the next one is.
  const std::string head = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")";
  // The padding is sized so that the line is kMaxLineBytes + 1 long: the head, the filler, and the
  // three closing characters, a quote and two braces, that the 3 stands for. The newline that
  // send() adds is not counted.
  s.child().send(head + std::string(brisel_mcp::kMaxLineBytes + 1 - head.size() - 3, 'p') + R"("}})");
  const json refused = s.next();
  ASSERT_TRUE(refused.contains("error")) << refused.dump().substr(0, 200);
  EXPECT_EQ(refused["error"]["code"], -32600);
  // The line did hold id 5, but an overlong line is not parsed, so the answer cannot name it.
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(s.request({{"jsonrpc", "2.0"}, {"id", 6}, {"method", "ping"}})["id"], 6);
  // Covers both ways a body is used: check_connection returns it as text, get_meeting parses it.
  // Either way the size is refused first, with the same prefix.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{{"check_connection", json::object()},
                                                                            {"get_meeting", {{"meeting_id", "m-big"}}}}) {
    const json result = s.call(tool, args)["result"];
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind("Failed to read response body: ", 0), 0u) << tool;
  }
  // A small body read by the same process shows that the refusals left the client usable.
  EXPECT_EQ(s.call("get_meeting", {{"meeting_id", "m-1"}, {"include", json::array()}})["result"]["content"][0]["text"],
            R"({"meeting":{"id":"m-1"}})");
}

TEST(McpProgram, AnAssistantThatStopsReadingEndsItWithAnErrorAndStatus1) {
  Session s("http://127.0.0.1:9/api/v1");
  s.handshake();
  // Closes the test's end of the pipe, so the program's next write to standard output fails. Its
  // standard input stays open, so the end of input cannot be what stops it.
  s.child().close_stdout();
  // The program may end after the first of these; sending to it then is harmless, as Child ignores
  // the failed write.
  for (int i = 0; i < 3; ++i) s.child().send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // Child starts the program with the default SIGPIPE action, and wait() reports a death by signal
  // as 128 plus its number. A program that did not handle SIGPIPE, which is 13 on Linux, would
  // give 141 instead of 1.
  EXPECT_EQ(s.child().wait(), 1) << "ended by a signal: " << s.child().stderr_text();
  EXPECT_EQ(s.child().stderr_text().rfind("Error: ", 0), 0u) << s.child().stderr_text();
}

TEST(McpProgram, AnInvalidRequestIsAnsweredWithItsIdWhenOneCanBeRead) {
  Session s("http://127.0.0.1:9/api/v1");
  s.handshake();
  struct Case {
    std::string line;
    json id;
  };
  // Whole numbers and strings are echoed even when the rest of the request is wrong. An array or a
  // fraction is no acceptable id and gives null, as does a message that is not an object. The last
  // row breaks off mid-object, so its 9 is lost with the text that failed to parse.
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":7})", 7},
           {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "a"},
           {R"({"jsonrpc":"2.0","id":8,"method":5})", 8},
           {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", nullptr},
           {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr},
           {R"([1,2])", nullptr},
           {R"({"jsonrpc":"2.0","id":9,)", nullptr},
       }) {
    // Sent as raw text and not through request(), which takes a parsed value and so could not
    // carry the truncated row.
    s.child().send(c.line);
    const json answer = s.next();
    ASSERT_TRUE(answer.contains("error")) << c.line;
    EXPECT_EQ(answer["id"], c.id) << c.line;
  }
  s.child().close_stdin();
  EXPECT_EQ(s.child().wait(), 0);
}

// A loopback port nothing listens on.
int closed_port() {
  // The socket is bound to port 0, for which the kernel picks a free port, but listen is not
  // called. The number is read back before the close and turned from network to host byte order.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(McpProgram, WithTheApplicationClosedEveryToolSaysSoNamingTheBaseUrl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1";
  Session s(base);
  s.handshake();
  // The sentence repeats the base URL as it was configured, port and path included, so the user
  // can see which address was tried.
  const std::string text = "Could not reach the Brisel local API at " + base +
                           ". Make sure the app is running and Local API is enabled in Settings -> Developer API.";
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"check_connection", json::object()}, {"list_meetings", json::object()}, {"get_meeting", {{"meeting_id", "m"}}}}) {
    const json result = s.call(tool, args)["result"];
    // An unreachable API is a tool's failure, so the answer is a result with the error flag and
    // the handshake before it is not affected. get_meeting gives the same single sentence, since
    // its first request already fails.
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(result["content"][0]["text"], text) << tool;
  }
}

}  // namespace
