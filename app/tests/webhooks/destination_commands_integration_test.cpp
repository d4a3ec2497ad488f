// The destination commands through the real dispatcher on a temporary database: list, create,
// change and the automatic-send rule.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <regex>

#include "database/manager.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "sharing/python_hmac.h"
#include "support/fake_http_server.h"
#include "commands_fixture.h"

namespace {
namespace destination_commands_integration_test {

using nlohmann::json;
using namespace app_lib;

// Calls the destination commands by name through the dispatcher and checks both the replies and
// what they leave behind in the webhooks and tags tables and in the in-memory secret store. The
// fixture adds a shorthand for creating a destination and readers for a single column and for a
// stored secret. The tests that send a sample run HTTP servers of their own, whose handlers record
// what arrives; those records are shared with the test body and are read under a mutex. Expected
// objects are compared whole where possible, so a key added to a reply fails a test as a changed
// value does.
class DestinationCommands : public test_support::SharingCommandsTest {
 protected:
  // The defaults stand for a destination with no secret of its own, transcript off and consent on.
  // A refused create is reported by ok() and comes back as null, so taking its "id" as a string
  // then throws and ends the test.
  json create(const std::string& name, const std::string& url = "https://hooks.example.com/in", const std::string& secret = "",
              bool transcript = false, bool consent = true) {
    return ok("api_create_destination",
              {{"name", name}, {"url", url}, {"secret", secret}, {"sendTranscript", transcript}, {"sendConsent", consent}});
  }
  // The query must name its column "v". SQL NULL reads as "<null>" and a failed query as its
  // message in angle brackets, so an expected "" matches only a stored empty string.
  std::string text(const std::string& sql, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = *db->pool()->acquire();
    auto row = conn->fetch_one<std::optional<std::string>>(sql, values, [](const brisel_core::database::Row& r) { return r.optional_text("v"); });
    if (!row) return "<" + row.error().display() + ">";
    return row->value_or("<null>");
  }
  // Looks in the secret store under the name made from the webhook's id, not in the webhooks
  // table, whose secret column is checked on its own.
  std::string secret_of(const std::string& id) { return secrets->entries().at(brisel_core::secrets::names::webhook_secret(id)); }
};

TEST_F(DestinationCommands, CreateChecksNameAndUrlThenStoresTheDestination) {
  // The URL is valid here, so only the blank name, a space and a tab, can cause the refusal.
  EXPECT_EQ(error("api_create_destination", {{"name", " \t "}, {"url", "https://x.example"}, {"secret", ""}, {"sendTranscript", false}, {"sendConsent", true}}),
            "Give the destination a name");
  // Without a scheme the address is not taken as a URL at all; the next call has a scheme, but one
  // that is not accepted, and gets a different message.
  EXPECT_EQ(error("api_create_destination", {{"name", "A"}, {"url", "x.example"}, {"secret", ""}, {"sendTranscript", false}, {"sendConsent", true}}),
            "That URL doesn't look right");
  EXPECT_EQ(error("api_create_destination", {{"name", "A"}, {"url", "ftp://x.example"}, {"secret", ""}, {"sendTranscript", false}, {"sendConsent", true}}),
            "Use an http:// or https:// URL");
  // Each refusal has to come before the insert, so three failed calls leave no row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks"), 0);

  // Name and URL are both trimmed. The scheme is recognised in capitals and stored as typed, not
  // lowered.
  const json generated = create("  Team CRM ", "  HTTPS://crm.example.com/in ", "", true, false);
  ASSERT_TRUE(generated.is_object());
  // The id is made by the command, so it is taken from the reply and put into the expected object.
  const std::string id = generated["id"];
  EXPECT_EQ(generated, (json{{"id", id}, {"name", "Team CRM"}, {"url", "HTTPS://crm.example.com/in"}, {"send_transcript", true},
                             {"send_consent", false}, {"auto_tag", nullptr}, {"enabled", true}, {"last_result", nullptr}}));
  // An empty secret asks for a generated one: 64 lower-case hex digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_match(secret_of(id), std::regex("[0-9a-f]{64}")));
  // The create call passes no event types; the command stores these two itself.
  EXPECT_EQ(text("SELECT event_types AS v FROM webhooks WHERE id = ?", {id}), R"(["outcome.created","outcome.updated"])");
  EXPECT_EQ(text("SELECT description AS v FROM webhooks WHERE id = ?", {id}), "<null>");
  // The transcript switch is stored as the payload mode: true gives full_content here, and false
  // gives metadata_only for the second destination below.
  EXPECT_EQ(text("SELECT payload_mode AS v FROM webhooks WHERE id = ?", {id}), "full_content");
  // The row keeps an empty secret column, since the value lives in the secret store.
  EXPECT_EQ(text("SELECT secret AS v FROM webhooks WHERE id = ?", {id}), "");

  // A secret the user gives is kept exactly, spaces included.
  const json given = create("Own secret", "http://127.0.0.1:9/in", "  my secret  ");
  EXPECT_EQ(secret_of(given["id"]), "  my secret  ");
  EXPECT_EQ(given["send_transcript"], false);
  EXPECT_EQ(text("SELECT payload_mode AS v FROM webhooks WHERE id = ?", {given["id"].get<std::string>()}), "metadata_only");

  // The destination created last is listed first, and the older entry equals the reply its create
  // call gave.
  const json listed = ok("api_list_destinations");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], given["id"]);
  EXPECT_EQ(listed[1], generated);
}

TEST_F(DestinationCommands, UpdateChangesOnlyNameUrlAndSwitches) {
  const std::string id = create("Before")["id"];
  // Set before the update so that the listing below can show that the update leaves the rule
  // alone.
  ASSERT_EQ(ok("api_set_destination_rule", {{"id", id}, {"tag", "Sales"}}), "Sales");
  // Read after the rule is set, so that only the update itself lies between the two timestamps
  // compared.
  const std::string before = text("SELECT updated_at AS v FROM webhooks WHERE id = ?", {id});

  // The name alone would be acceptable; a refused URL must keep it from being written as well.
  EXPECT_EQ(error("api_update_destination", {{"id", id}, {"name", "X"}, {"url", "ftp://x.example"}, {"sendTranscript", true}, {"sendConsent", false}}),
            "Use an http:// or https:// URL");
  EXPECT_EQ(text("SELECT name AS v FROM webhooks WHERE id = ?", {id}), "Before");

  // An unknown id is answered with false here, not with an error as in api_set_destination_rule.
  EXPECT_EQ(ok("api_update_destination", {{"id", "webhook-none"}, {"name", "X"}, {"url", "https://x.example"}, {"sendTranscript", true}, {"sendConsent", false}}),
            false);
  // Unlike create, update accepts a blank name and stores it trimmed to an empty string.
  EXPECT_EQ(ok("api_update_destination", {{"id", id}, {"name", "  "}, {"url", " http://new.example/in "}, {"sendTranscript", true}, {"sendConsent", false}}),
            true);
  const json listed = ok("api_list_destinations");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (json{{"id", id}, {"name", ""}, {"url", "http://new.example/in"}, {"send_transcript", true}, {"send_consent", false},
                             {"auto_tag", "Sales"}, {"enabled", true}, {"last_result", nullptr}}));
  EXPECT_EQ(text("SELECT event_types AS v FROM webhooks WHERE id = ?", {id}), R"(["outcome.created","outcome.updated"])");
  // Timestamps are compared as text, and equality is allowed because both writes may fall on the
  // same clock reading.
  EXPECT_GE(text("SELECT updated_at AS v FROM webhooks WHERE id = ?", {id}), before);
}

TEST_F(DestinationCommands, TheRuleMovesBetweenDestinationsAndAnUnknownIdChangesNothing) {
  const std::string first = create("First")["id"];
  const std::string second = create("Second")["id"];
  ASSERT_EQ(ok("api_set_destination_rule", {{"id", first}, {"tag", "Sales"}}), "Sales");
  // Setting the rule has also put the tag into the tag list.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags WHERE name = 'Sales'"), 1);

  // Other letter case: the stored spelling is the rule, and it moves away from the first.
  EXPECT_EQ(ok("api_set_destination_rule", {{"id", second}, {"tag", " sALES "}}), "Sales");
  EXPECT_EQ(text("SELECT auto_tag AS v FROM webhooks WHERE id = ?", {first}), "<null>");
  // Counts every tag, so a second row spelled "sALES" would make this 2.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 1);

  // An unknown destination leaves the holder's rule in place.
  EXPECT_EQ(error("api_set_destination_rule", {{"id", "webhook-none"}, {"tag", "sales"}}), "Destination not found");
  // The id must be found to exist before the tag is taken from its holder; in the other order this
  // would already be cleared.
  EXPECT_EQ(text("SELECT auto_tag AS v FROM webhooks WHERE id = ?", {second}), "Sales");

  // A new tag is added to the tag list; null, empty and blank all clear.
  EXPECT_EQ(ok("api_set_destination_rule", {{"id", first}, {"tag", "Board"}}), "Board");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags WHERE name = 'Board'"), 1);
  // The rule is set again in each round, so that every form of "none" has something to clear.
  for (const json& none : {json(nullptr), json(""), json("   ")}) {
    EXPECT_EQ(ok("api_set_destination_rule", {{"id", first}, {"tag", "Board"}}), "Board");
    // ok() also returns null for a failed call, but it records a test failure then, so a refusal
    // cannot pass for a cleared rule.
    EXPECT_EQ(ok("api_set_destination_rule", {{"id", first}, {"tag", none}}), nullptr) << none.dump();
    EXPECT_EQ(text("SELECT auto_tag AS v FROM webhooks WHERE id = ?", {first}), "<null>");
  }
  // Clearing needs an existing destination just as setting does.
  EXPECT_EQ(error("api_set_destination_rule", {{"id", "webhook-none"}, {"tag", nullptr}}), "Destination not found");
}

// A receiver that checks each request's signature as an independent implementation computes it.
struct CheckingReceiver {
  // Takes the secret exactly as the command is given it, spaces included, because the expected
  // signature is computed from this text.
  explicit CheckingReceiver(std::string secret_text) : secret(std::move(secret_text)) {}
  std::string secret;
  // Held by the handler while it records and answers, and by the test while it reads `seen`.
  std::mutex mutex;
  std::vector<httplib::Request> seen;
  // Status, body and type describe the answer to a rightly signed request; the test changes them
  // between calls.
  int status = 204;
  std::string body;
  std::string type = "text/plain";
  // Declared last so that the members its handler reaches through `this` are built before the
  // server starts and are destroyed after it has gone.
  brisel_core::test_support::FakeHttpServer server{[this](httplib::Server& s) {
    s.Post("/in", [this](const httplib::Request& req, httplib::Response& res) {
      const auto timestamp = req.get_header_value("X-Brisel-Timestamp");
      // The signature is computed over the timestamp header and the body as received, so
      // re-serialising the JSON first could break the match.
      const bool signed_right =
          req.get_header_value("X-Brisel-Signature") == brisel_core::test_support::python_signature(secret, timestamp, req.body);
      std::lock_guard lock(mutex);
      seen.push_back(req);
      // A wrong signature is answered with 400 and no body whatever status is set, so each status
      // the test expects also proves that the signature matched.
      res.status = signed_right ? status : 400;
      if (!signed_right) return;
      if (!body.empty()) res.set_content(body, type);
    });
  }};
};

TEST_F(DestinationCommands, TheTestSignsTheSampleAndReportsTheAnswer) {
  // With one destination saved, the check at the end that testing writes nothing compares a list
  // that is not empty.
  const std::string existing = create("Kept")["id"];
  const json before = ok("api_list_destinations");
  // The secret has spaces at both ends and is signed untrimmed, whereas the URL in the arguments
  // is padded and must be trimmed to be reached.
  CheckingReceiver receiver("  spaced secret ");
  const json args = {{"url", "  " + receiver.server.url("/in") + " "}, {"secret", "  spaced secret "}, {"sendTranscript", false},
                     {"sendConsent", true}};

  const json accepted = ok("api_test_destination", args);
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_EQ(accepted["status_code"], 204);
  EXPECT_EQ(accepted["status_text"], "No Content");
  EXPECT_EQ(accepted["error"], nullptr);
  EXPECT_EQ(accepted["detail"], nullptr);
  // The time taken varies from run to run, so only its type is checked.
  EXPECT_TRUE(accepted["elapsed_ms"].is_number_unsigned());

  receiver.status = 401;
  // The detail expected below joins message and suggestion with one space and squeezes the run of
  // three spaces inside "Bad   signature" to one.
  receiver.body = R"({"error":{"message":"Bad   signature","suggestion":"Check the secret."}})";
  receiver.type = "application/json";
  json with_transcript = args;
  with_transcript["sendTranscript"] = true;
  const json refused = ok("api_test_destination", with_transcript);
  // A refusal by the receiver is still an answer: "error" stays null and the explanation goes into
  // "detail". The elapsed time is copied from the reply so that the whole object can be compared.
  EXPECT_EQ(refused, (json{{"ok", false}, {"status_code", 401}, {"status_text", "Unauthorized"}, {"elapsed_ms", refused["elapsed_ms"]},
                           {"error", nullptr}, {"detail", "Bad signature Check the secret."}}));

  receiver.status = 500;
  // An HTML page offers no message to show, so the detail stays null while the status is still
  // reported.
  receiver.body = "<html><body>" + std::string(10'000, 'x') + "</body></html>";
  receiver.type = "text/html";
  const json html = ok("api_test_destination", args);
  EXPECT_EQ(html["status_code"], 500);
  EXPECT_EQ(html["status_text"], "Internal Server Error");
  EXPECT_EQ(html["detail"], nullptr);

  {
    std::lock_guard lock(receiver.mutex);
    ASSERT_EQ(receiver.seen.size(), 3u);
    std::set<std::string> ids;
    for (const auto& req : receiver.seen) {
      EXPECT_EQ(req.get_header_value("X-Brisel-Event"), "test.ping");
      EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
      const auto id = req.get_header_value("X-Brisel-Delivery-Id");
      // The part after "test-" is a random UUID; the 4 that opens its third group is the version
      // digit.
      EXPECT_TRUE(std::regex_match(id, std::regex("test-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
      ids.insert(id);
      // The sample has no consent key even though these arguments turn sendConsent on.
      EXPECT_EQ(json::parse(req.body).contains("consent"), false);
    }
    // Ids that repeated would collapse in the set, so a size of 3 means that each test call made
    // its own.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(json::parse(receiver.seen[0].body).contains("transcript"));
    // The second request is the one sent with sendTranscript on; its sample transcript holds a
    // single entry.
    EXPECT_EQ(json::parse(receiver.seen[1].body)["transcript"].size(), 1u);
  }

  // Nothing listening: a result, not a failure of the command. The test writes nothing.
  const int closed_port = [] {
    // The server lives only until the lambda returns, which leaves a port number that was valid a
    // moment ago and has no listener.
    brisel_core::test_support::FakeHttpServer gone{[](httplib::Server&) {}};
    return gone.port();
  }();
  json unreachable_args = args;
  unreachable_args["url"] = "http://127.0.0.1:" + std::to_string(closed_port) + "/in";
  const json unreachable = ok("api_test_destination", unreachable_args);
  EXPECT_EQ(unreachable["ok"], false);
  EXPECT_EQ(unreachable["status_code"], nullptr);
  EXPECT_EQ(unreachable["status_text"], nullptr);
  EXPECT_TRUE(unreachable["error"].is_string() && !unreachable["error"].get<std::string>().empty()) << unreachable.dump();
  EXPECT_EQ(unreachable["detail"], nullptr);

  // A malformed URL fails the command itself, unlike an address that cannot be reached.
  EXPECT_EQ(error("api_test_destination", {{"url", "hooks.example.com"}, {"secret", "s"}, {"sendTranscript", false}, {"sendConsent", false}}),
            "That URL doesn't look right");
  // The listing includes last_result, so this also shows that no test outcome was stored on the
  // saved destination.
  EXPECT_EQ(ok("api_list_destinations"), before);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhook_deliveries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks"), 1);
  (void)existing;
}

// A test whose address redirects counts only the answer to the sample: within the origin a 301 or
// 302 sends the sample again whole, as a 307 or 308 does; to another origin the test fails naming
// the address, and that host gets nothing.
TEST_F(DestinationCommands, ATestThatIsRedirectedCountsOnlyTheAnswerToTheSample) {
  // Guards `arrived`, which the handlers of both servers fill; both are declared before the
  // servers that use them.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> arrived;  // method, body
  // Another port makes this another origin. It takes a POST on whatever path, and its prefix tells
  // its entries from those of the other server.
  brisel_core::test_support::FakeHttpServer elsewhere([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex);
      arrived.emplace_back("elsewhere " + req.method, req.body);
    });
  });
  brisel_core::test_support::FakeHttpServer moved([&](httplib::Server& s) {
    auto redirect = [](const httplib::Request& req, httplib::Response& res, const std::string& location) {
      // The status to answer with is the last part of the path: "/hook/301" answers 301.
      res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
      res.set_header("Location", location);
    };
    // A relative Location stays within the origin; the "/away" route below gives the full URL of
    // the other server instead.
    s.Post("/hook/[0-9]+", [&](const httplib::Request& req, httplib::Response& res) { redirect(req, res, "/final"); });
    s.Post("/away/[0-9]+", [&](const httplib::Request& req, httplib::Response& res) { redirect(req, res, elsewhere.url("/in")); });
    auto final = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      arrived.emplace_back(req.method, req.body);
      res.status = 204;
    };
    // GET is answered too, so a client that turned the redirected POST into a GET would be
    // recorded as such and fail the method check below.
    s.Post("/final", final).Get("/final", final);
  });
  // HTTP clients commonly change a POST to GET on 301 and 302, while 307 and 308 require the
  // method to be kept; all four must behave alike here.
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    const json args = {{"url", moved.url("/hook/" + std::to_string(status))}, {"secret", "s"}, {"sendTranscript", false}, {"sendConsent", false}};
    const json within = ok("api_test_destination", args);
    EXPECT_EQ(within["ok"], true) << within.dump();
    EXPECT_EQ(within["status_code"], 204);
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_EQ(arrived[0].first, "POST");
      EXPECT_TRUE(json::parse(arrived[0].second).contains("session")) << arrived[0].second;
      // Emptied so that the other-origin check and the next round each start with nothing
      // recorded.
      arrived.clear();
    }

    json away_args = args;
    away_args["url"] = moved.url("/away/" + std::to_string(status));
    const json away = ok("api_test_destination", away_args);
    EXPECT_EQ(away["ok"], false);
    // The status reported is that of the redirect itself, since no request follows it.
    EXPECT_EQ(away["status_code"], status);
    EXPECT_EQ(away["error"], "The address redirects to " + elsewhere.url("/in") + "; use that address");
    std::lock_guard lock(mutex);
    EXPECT_TRUE(arrived.empty());
  }
}

}  // namespace destination_commands_integration_test
}  // namespace
