// The Ask command through the real dispatcher, with a fake OpenAI-compatible endpoint (the custom
// provider) on 127.0.0.1: the answer's wire form, and the scope of all meetings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "database/manager.h"
#include "database/repositories/setting.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"

namespace {
namespace ask_integration_test {

using nlohmann::json;
using namespace app_lib;

// Joins the stored provider settings, one meeting with one transcript line, and a counting model
// endpoint, so a test can tell an answer from the model from one given without asking it.
class AskCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret store comes first because saving the provider settings below needs it as well as
    // the database.
    secrets = h.use_memory_secrets();
    db = h.open_database();
    ASSERT_TRUE(db);
    auto saved = brisel_core::database::repositories::setting::SettingsRepository::save_custom_openai_config(
        *db->pool(), *secrets, {.endpoint = model.base_url() + "/v1", .model = "m"});
    ASSERT_TRUE(saved) << saved.error().display();
    sql("INSERT INTO meetings (id, title, created_at, updated_at, started_at) VALUES ('m1', 'Weekly', '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00', '2026-07-21T09:00:00Z')");
    // The only line there is. Its start at 61 seconds comes back as "t": 61.0 in the citation.
    sql("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('l1', 'm1', 'We ship Friday', '00:00', 61)");
  }
  void sql(const std::string& statement) {
    auto conn = *db->pool()->acquire();
    auto done = conn->execute(statement, {});
    ASSERT_TRUE(done) << done.error().display();
  }
  // Reads the count under the lock, as the endpoint raises it on a server thread.
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return requests;
  }

  test_support::CommandHarness h;
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets;
  std::shared_ptr<brisel_core::database::DatabaseManager> db;
  std::mutex mutex;
  std::size_t requests = 0;
  // Declared after mutex and requests, which its handler uses, so it starts after them and stops
  // before they are destroyed.
  brisel_core::test_support::FakeHttpServer model{[this](httplib::Server& s) {
    s.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      // Deliberately loose output: a Markdown fence around the JSON, "yes" instead of true, and a
      // bare string where a list of ids belongs. The command has to accept all three.
      res.set_content(R"({"choices":[{"message":{"content":"```json\n{\"found\": \"yes\", \"answer\": \"On Friday.\", \"cited_line_ids\": \"L1\"}\n```"}}]})",
                      "application/json");
    });
  }};
};

TEST_F(AskCommand, AnswersWithCitationsInTheirWireForm) {
  auto reply = h.call("api_ask", {{"meetingId", "m1"}, {"question", "When do we ship?"}});
  ASSERT_TRUE(reply) << reply.error();
  // The label L1 from the model has been turned back into the stored id l1, with the line's text
  // and time taken from the database, and "yes" has become true.
  EXPECT_EQ(*reply, json::parse(R"({"found":true,"answer":"On Friday.","citations":[{"meetingId":"m1","meetingTitle":"Weekly",
                                    "lineId":"l1","t":61.0,"text":"We ship Friday"}]})"));
  // No meetingId means all meetings are in scope.
  auto all = h.call("api_ask", {{"question", "When do we ship?"}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)["citations"].size(), 1u) << "\"ship\" found across the meetings";

  // The question has no word worth searching for, so the fixed reply is given without asking the
  // model, and in English although the language is "da".
  auto stop_words = h.call("api_ask", {{"question", "What was said?"}, {"language", "da"}});
  ASSERT_TRUE(stop_words) << stop_words.error();
  EXPECT_EQ(*stop_words, json({{"found", false}, {"answer", "That isn't in the sessions you still keep."}, {"citations", json::array()}}));
  // One request for each of the first two questions, none for the third.
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(h.call("api_ask", {{"meetingId", "nope"}, {"question", "Why?"}}), ipc::fail("Session not found"));
}

}  // namespace ask_integration_test
}  // namespace
