// The two programs together: the real brisel-mcp, started as an assistant starts it, reading the
// fixture meetings through the real local API server over a real database.

#include <nlohmann/json.hpp>

#include "api_client.h"
#include "child_process.h"
#include "local_api/state.h"

namespace {

using json = nlohmann::json;
using namespace local_api_test;

class McpAgainstTheLocalApi : public ::testing::Test {
 protected:
  // The key is stored before the server starts and later handed to the child in its environment,
  // so both programs agree on it from the first request.
  void SetUp() override {
    db = open_database(app_lib::test_support::scratch_folder("mcp-e2e"), true);
    key = app_lib::local_api::auth::generate_api_key();
    store_key(*db->pool(), key);
    app_lib::local_api::server::ServerOptions options;
    // A small window lets the test run into the limit after a few tool calls. Requests the test
    // makes directly to this server count towards it as well.
    options.rate_limit.max_requests = 12;
    slot = std::make_unique<app_lib::local_api::state::LocalApiRuntimeState>(options);
    // Port 0 lets the system choose, so the address must be read from the running slot afterwards.
    ASSERT_TRUE(slot->start(runtime, db->pool(), 0));
  }
  void TearDown() override { slot->stop(); }

  // Valid only while the server runs, since the port is dereferenced unchecked.
  std::string base_url() { return "http://127.0.0.1:" + std::to_string(*slot->running_port()) + "/api/v1"; }

  app_lib::shell::Runtime runtime{2};
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::string key;
  std::unique_ptr<app_lib::local_api::state::LocalApiRuntimeState> slot;
};

TEST_F(McpAgainstTheLocalApi, AnAssistantReadsMeetingsThroughBothPrograms) {
  mcp_test::Child mcp({"BRISEL_API_KEY=" + key, "BRISEL_API_BASE_URL=" + base_url()});
  int id = 0;
  // Sends one message and takes the next line as its answer. That holds because the calls go
  // strictly in turn; the id in the answer is not compared. If the child gives no line, its error
  // output goes into the exception.
  auto request = [&](const std::string& method, json params) {
    mcp.send(json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}}.dump());
    auto line = mcp.read_line();
    if (!line) throw std::runtime_error("no answer: " + mcp.stderr_text());
    return json::parse(*line);
  };
  // Reduces a tool result to its first text and its error flag. A tool that fails still answers
  // with a `result`, so the flag is what tells the two apart.
  auto tool = [&](const std::string& name, json arguments) {
    const json result = request("tools/call", {{"name", name}, {"arguments", std::move(arguments)}})["result"];
    return std::make_pair(result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>());
  };

  ASSERT_EQ(request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}})
                ["result"]["serverInfo"]["name"],
            "brisel-mcp");
  // A notification has no id and gets no answer, so it is sent directly; `request` would wait for
  // a line that does not come.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  EXPECT_EQ(tool("check_connection", json::object()), std::make_pair(std::string(R"({"status":"ok"})"), false));

  const auto [page, page_error] = tool("list_meetings", {{"limit", 2}, {"offset", 1}});
  EXPECT_FALSE(page_error);
  EXPECT_EQ(page, call(*slot->running_port(), "GET", "/api/v1/meetings?limit=2&offset=1", {bearer(key)}).body) << "passed through unchanged";

  // The limit applies to the transcript: two of its three lines come back while the total stays 3.
  const auto [meeting, meeting_error] = tool("get_meeting", {{"meeting_id", "m-standup"}, {"include", {"summary", "transcript"}}, {"limit", 2}});
  ASSERT_FALSE(meeting_error) << meeting;
  const json read = json::parse(meeting);
  EXPECT_EQ(read["meeting"]["title"], "Daily stand-up");
  EXPECT_EQ(read["meeting"]["updated_at"], "2026-07-21T09:20:00.250Z");
  EXPECT_EQ(read["summary"]["result"], R"({"summary":"Ship on Friday.","action_items":[]})");
  EXPECT_EQ(read["transcript"]["total"], 3);
  ASSERT_EQ(read["transcript"]["transcripts"].size(), 2u);
  EXPECT_EQ(read["transcript"]["transcripts"][0]["id"], "t-0");
  // The JSON library keeps object members sorted by name and dumps without spaces by default, so
  // parsing and dumping again gives the same bytes only if the text already had that form.
  EXPECT_EQ(meeting, read.dump()) << "compact, members in name order";

  // This meeting has no summary row. The tool gives null for it instead of failing the whole call.
  EXPECT_EQ(tool("get_meeting", {{"meeting_id", "m-review"}}).first.find(R"("summary":null)") != std::string::npos, true);
  EXPECT_EQ(json::parse(tool("get_meeting", {{"meeting_id", "odd/id?x=1"}, {"include", json::array()}}).first)["meeting"]["id"], "odd/id?x=1")
      << "an id with a slash and a question mark reaches the API as one segment";
  // Two dots would mean the parent folder in a URL path. They must end as an unknown meeting and
  // not reach another route.
  EXPECT_EQ(tool("get_meeting", {{"meeting_id", ".."}}), std::make_pair(std::string("Meeting not found."), true));

  // A replaced key is refused at once, and the limit of the window reaches the assistant as a sentence.
  store_key(*db->pool(), app_lib::local_api::auth::generate_api_key());
  EXPECT_EQ(tool("check_connection", json::object()).second, false) << "health needs no key";
  // The child still holds the old key from its environment, while the server compares with the new
  // digest.
  EXPECT_EQ(tool("list_meetings", json::object()).first.rfind("Unauthorized -- check that BRISEL_API_KEY", 0), 0u);
  std::string last;
  // The first of these calls may still fit into the window, so only the last answer is kept and
  // compared.
  for (int i = 0; i < 4; ++i) last = tool("check_connection", json::object()).first;
  EXPECT_EQ(last, "Rate limited by the local API -- wait a moment and retry.");

  // The end of its input is the child's signal to finish, so it has to come before the wait for
  // its exit code.
  mcp.close_stdin();
  EXPECT_EQ(mcp.wait(), 0);
}

}  // namespace
