// The model and transcription settings with their keys: keys live in the secret store only (never
// in a file under the data folder or a log line), unknown providers never reach the rows, and the
// custom endpoint's connection test against a server on 127.0.0.1.
#include <atomic>
#include <mutex>
#include <optional>

#include "api/api_fixture.h"
#include "api/settings_commands.h"
#include "log/log.h"
#include "log/scope.h"
#include "secrets/secret_store.h"
#include "support/fake_http_server.h"
#include "support/fresh_process.h"

namespace app_lib::api::test {
namespace {

// Saves and reads provider settings through the commands, with an in-memory secret store in place
// of the system one and every log line captured from trace level up. A test saves a key, then
// searches the harness's files and the captured lines for its text, which must turn up only in the
// store. Making the store unavailable shows which reads depend on it. The connection tests run
// against local HTTP servers whose replies are chosen by path. The log callback writes into the
// fixture, so the captured lines are guarded by a mutex.
class SettingsApp : public ApiApp {
 protected:
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> secrets;
  std::mutex log_mutex;
  std::vector<std::string> logged;
  std::vector<std::string> errors_logged;
  // An optional lets the capture start in SetUp and end in TearDown, instead of lasting as long as
  // the fixture object. Declared last, it is also destroyed before the vectors and the mutex its
  // callback uses.
  std::optional<brisel_core::log::Scope> log_scope;

  void SetUp() override {
    ApiApp::SetUp();
    secrets = h.use_memory_secrets();
    // Trace is asked for so that a key written at a low level is caught as well. Errors go into
    // both lists, which lets a test demand that there are none while still searching all lines.
    log_scope.emplace("trace", [this](brisel_core::log::Level level, std::string_view, std::string_view m) {
      std::lock_guard lock(log_mutex);
      logged.emplace_back(m);
      if (level == brisel_core::log::Level::Error) errors_logged.emplace_back(m);
    });
  }
  void TearDown() override {
    // The capture ends before the base class takes the app down, so lines logged during that
    // teardown do not reach the fixture.
    log_scope.reset();
    ApiApp::TearDown();
  }

  // Every file under the harness's folders (database, its journal, meeting folders) that holds `secret`.
  std::vector<std::string> files_holding(const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(h.root())) {
      // The whole content is searched as raw bytes, database files included, so the secret is
      // found only where it stands in plain text.
      if (entry.is_regular_file() && read_file(entry.path()).find(secret) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }
  std::vector<std::string> lines_holding(const std::string& secret) {
    // Takes the same mutex as the log callback, so a caller must not already hold it.
    std::lock_guard lock(log_mutex);
    std::vector<std::string> found;
    for (const auto& line : logged) {
      if (line.find(secret) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST_F(SettingsApp, SummaryKeysLiveInTheSecretStoreOnly) {
  EXPECT_EQ(call("api_get_model_config"), json(nullptr));
  const std::string key = "sk-openai-SECRET-0123456789";
  EXPECT_EQ(call("api_save_model_config", {{"provider", "openai"}, {"model", "gpt"}, {"whisperModel", "large-v3"}, {"apiKey", key},
                                           {"ollamaEndpoint", "http://127.0.0.1:11434"}}),
            json::parse(R"({"message":"Model configuration saved successfully","status":"success"})"));
  EXPECT_EQ(call("api_get_model_config"),
            json({{"provider", "openai"}, {"model", "gpt"}, {"whisperModel", "large-v3"}, {"apiKey", key}, {"ollamaEndpoint", "http://127.0.0.1:11434"}}));
  // An empty or absent key keeps the stored one; a missing endpoint clears it.
  call("api_save_model_config", {{"provider", "openai"}, {"model", "gpt2"}, {"whisperModel", "large-v3"}, {"apiKey", ""}});
  EXPECT_EQ(call("api_get_api_key", {{"provider", "openai"}}), json(key));
  // The save above left the endpoint out, and this reads back null although the first save had set
  // one. An omitted key is kept, while an omitted endpoint is not.
  EXPECT_EQ(call("api_get_model_config")["ollamaEndpoint"], nullptr);
  // A known provider with no stored key answers an empty string, and an unknown name is an error.
  // The name must match exactly here: "Claude" is refused, although saving a model configuration
  // accepts "OpenAI".
  EXPECT_EQ(call("api_get_api_key", {{"provider", "groq"}}), json(""));
  EXPECT_EQ(call("api_get_api_key", {{"provider", "Claude"}}), json({"err", "encountered unexpected or invalid data: Invalid provider: Claude"}));
  // builtin-ai has no key: a given one is dropped.
  call("api_save_model_config", {{"provider", "builtin-ai"}, {"model", "m"}, {"whisperModel", "w"}, {"apiKey", "dropped-key-777"}});
  EXPECT_EQ(call("api_get_model_config")["apiKey"], nullptr);

  // Save a meeting with a folder too, so metadata.json and meeting.md are among the files searched.
  fs::create_directories(recordings() / "m");
  save("Keys", json::array({line("hello", 0)}), recordings() / "m");
  EXPECT_EQ(files_holding(key), std::vector<std::string>{});
  EXPECT_EQ(files_holding("dropped-key-777"), std::vector<std::string>{});
  EXPECT_EQ(lines_holding(key), std::vector<std::string>{});
  // One entry is left after three saves: the empty key neither replaced nor removed the first one,
  // and the key given for builtin-ai added none.
  EXPECT_EQ(secrets->entries().size(), 1u);
  EXPECT_EQ(secrets->entries().begin()->second, key);
}

TEST_F(SettingsApp, UnknownProvidersNeverReachTheRows) {
  // Aliases the provider type accepts are stored under their own name; the reader keeps working.
  for (auto [given, stored] : {std::pair{"localllama", "builtin-ai"}, std::pair{"OpenAI", "openai"}, std::pair{"Local-Llama", "builtin-ai"}}) {
    EXPECT_TRUE(call("api_save_model_config", {{"provider", given}, {"model", "m"}, {"whisperModel", "w"}}).is_object()) << given;
    EXPECT_EQ(call("api_get_model_config")["provider"], stored) << given;
  }
  EXPECT_EQ(call("api_save_model_config", {{"provider", "nonsense"}, {"model", "m"}, {"whisperModel", "w"}}),
            json({"err", "encountered unexpected or invalid data: Invalid provider: nonsense"}));
  // The refused save left the row from the last accepted one, "Local-Llama", which is stored as
  // builtin-ai.
  EXPECT_EQ(call("api_get_model_config")["provider"], "builtin-ai");

  const std::string key = "gsk-transcribe-SECRET-42";
  EXPECT_EQ(call("api_get_transcript_config"), json::parse(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})"));
  // The answer above is a default worked out on reading. The table is still empty, so reading must
  // not write the row.
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcript_settings"), 0);
  // Unlike the model configuration, this command takes no other spelling: "Groq" is refused where
  // "groq" is accepted below. The key sent along must not be left in a file or a log line either,
  // which the loop at the end checks.
  for (const char* refused : {"Groq", "other"}) {
    EXPECT_EQ(call("api_save_transcript_config", {{"provider", refused}, {"model", "x"}, {"apiKey", key}}),
              json({"err", std::string("encountered unexpected or invalid data: Invalid provider: ") + refused}));
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM transcript_settings"), 0);
  EXPECT_EQ(call("api_save_transcript_config", {{"provider", "groq"}, {"model", "x"}}),
            json::parse(R"({"message":"Transcript configuration saved successfully","status":"success"})"));
  // The apiKey is an empty string for a provider that can have a key but has none stored, and null
  // for one that has no key at all, as with parakeet above and tolmar below.
  EXPECT_EQ(call("api_get_transcript_config"), json::parse(R"({"provider":"groq","model":"x","apiKey":""})"));
  call("api_save_transcript_config", {{"provider", "groq"}, {"model", "x"}, {"apiKey", key}});
  // Switching to another provider with an empty key must not disturb the key already stored for
  // groq, which the next read confirms.
  call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "y"}, {"apiKey", ""}});
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "groq"}}), json(key));
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "deepgram"}}), json(""));
  call("api_save_transcript_config", {{"provider", "tolmar"}, {"model", "t"}, {"apiKey", "ignored-key-99"}});
  EXPECT_EQ(call("api_get_transcript_config"), json::parse(R"({"provider":"tolmar","model":"t","apiKey":null})"));
  EXPECT_EQ(call("api_get_recommended_transcript_engine"), json::parse(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8"})"));
  for (const char* secret : {key.c_str(), "ignored-key-99"}) {
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{}) << secret;
    EXPECT_EQ(lines_holding(secret), std::vector<std::string>{}) << secret;
  }
}

// Without a running secret service the pages' key reads at each start (four summary providers,
// one transcript provider) fail as before, and say so once, in the debug log, not as five errors.
// (Once per process, so the case runs in a process of its own.)
TEST_F(SettingsApp, KeyReadsWithoutTheSecretStoreAreSaidOnceInTheDebugLog) {
  // When this returns false the body is left to the other process. Here an earlier key read could
  // already have used up the one log line that is counted at the end.
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  const std::string reason = "Could not read from the system keyring: the service is not running";
  // The rows setup writes, with providers that need no key.
  call("api_save_model_config", {{"provider", "builtin-ai"}, {"model", "tolmar-small"}, {"whisperModel", "w"}});
  call("api_save_transcript_config", {{"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}});
  // The store goes down only after both saves, so the failures below come from the reads alone.
  secrets->set_unavailable(reason);
  for (const char* provider : {"claude", "groq", "openai", "openrouter"}) {
    EXPECT_EQ(call("api_get_api_key", {{"provider", provider}}), json({"err", reason})) << provider;
  }
  EXPECT_EQ(call("api_get_transcript_api_key", {{"provider", "groq"}}), json({"err", reason}));
  // The lock is held to the end of the test, so no command may be added after it: a line logged on
  // this thread would lock the same mutex again.
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(errors_logged, std::vector<std::string>{});
  // Five failed reads must leave exactly one such line, and the check above makes sure that none
  // of them was logged as an error.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.starts_with("API keys cannot be read"); }), 1);
}

// Without a running secret service a configuration whose provider has no key still reads: only
// the row's own provider's key is looked up, and only when it has one.
TEST_F(SettingsApp, ProvidersWithoutAKeyReadWithoutTheSecretStore) {
  secrets->set_unavailable("Could not read from the system keyring: the service is not running");
  // No row has been saved yet, so this is the default choice, read without touching the store.
  EXPECT_EQ(call("api_get_transcript_choice"), json::parse(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8"})"));
  // An empty value makes the store available again, so that both rows are saved under normal
  // conditions before it goes down once more.
  secrets->set_unavailable(std::nullopt);
  call("api_save_model_config", {{"provider", "builtin-ai"}, {"model", "tolmar-small"}, {"whisperModel", "w"}});
  call("api_save_transcript_config", {{"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}});
  secrets->set_unavailable("Could not read from the system keyring: the service is not running");
  EXPECT_EQ(call("api_get_model_config"),
            json::parse(R"({"provider":"builtin-ai","model":"tolmar-small","whisperModel":"w","apiKey":null,"ollamaEndpoint":null})"));
  EXPECT_EQ(call("api_get_transcript_config"), json::parse(R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})"));

  // A provider with a key slot still needs the store for the command; the keyless reader does not.
  call("api_save_transcript_config", {{"provider", "localWhisper"}, {"model", "tiny"}});
  // The row itself is readable, but this command also returns the key, so the store's failure
  // becomes its whole answer. The next call reads the same row and leaves the key out.
  EXPECT_EQ(call("api_get_transcript_config"), json({"err", "Could not read from the system keyring: the service is not running"}));
  EXPECT_EQ(call("api_get_transcript_choice"), json::parse(R"({"provider":"localWhisper","model":"tiny"})"));
  auto choice = settings_commands::read_transcript_choice(pool());
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->provider + "/" + choice->model, "localWhisper/tiny");
  // The reader leaves the key empty and reports no error, so a caller that needs the key has to
  // fetch it separately.
  EXPECT_EQ(choice->apiKey, std::nullopt);
}

TEST_F(SettingsApp, CustomEndpointIsValidatedStoredWithoutItsKeyAndTested) {
  struct Refusal {
    json args;
    const char* error;
  };
  const Refusal refusals[] = {
      {{{"endpoint", "  "}, {"model", ""}}, "Endpoint URL is required"},
      {{{"endpoint", "ftp://x"}, {"model", " "}}, "Model name is required"},
      {{{"endpoint", " https://x"}, {"model", "m"}}, "Endpoint must start with http:// or https://"},
      {{{"endpoint", "https://x"}, {"model", "m"}, {"temperature", 2.01}}, "Temperature must be between 0.0 and 2.0"},
      {{{"endpoint", "https://x"}, {"model", "m"}, {"topP", -0.1}}, "Top P must be between 0.0 and 1.0"},
      {{{"endpoint", "https://x"}, {"model", "m"}, {"maxTokens", 0}}, "Max tokens must be at least 1"},
  };
  for (const auto& r : refusals) EXPECT_EQ(call("api_save_custom_openai_config", r.args), json({"err", r.error})) << r.args.dump();
  // None of the refused calls may have stored part of a configuration.
  EXPECT_EQ(call("api_get_custom_openai_config"), json(nullptr));

  const std::string key = "custom-endpoint-SECRET-5";
  // The temperature of 2.0 and the top P of 0.0 are the ends of their ranges and must be accepted.
  // The endpoint loses its trailing space but keeps its slash, and the model " m " becomes "m".
  EXPECT_TRUE(call("api_save_custom_openai_config", {{"endpoint", "https://llm.example/v1/ "}, {"model", " m "}, {"apiKey", key},
                                                     {"temperature", 2.0}, {"topP", 0.0}, {"maxTokens", 100}})
                  .is_object());
  EXPECT_EQ(call("api_get_custom_openai_config"),
            json::parse(R"({"endpoint":"https://llm.example/v1/","apiKey":"custom-endpoint-SECRET-5","model":"m","maxTokens":100,
                            "temperature":2.0,"topP":0.0})"));
  // Saving a custom endpoint also selects it: the general model configuration now names this
  // provider and returns its key.
  EXPECT_EQ(call("api_get_model_config")["provider"], "custom-openai");
  EXPECT_EQ(call("api_get_model_config")["apiKey"], key);
  EXPECT_EQ(files_holding(key), std::vector<std::string>{});
  EXPECT_EQ(lines_holding(key), std::vector<std::string>{});
  // A key of blanks is stored as none.
  call("api_save_custom_openai_config", {{"endpoint", "https://llm.example/v1"}, {"model", "m"}, {"apiKey", "  "}});
  EXPECT_EQ(call("api_get_custom_openai_config")["apiKey"], nullptr);

  // The handlers run on the server's threads, so they record under a mutex. These three are
  // declared before the server because its handlers refer to them and they must outlive it.
  std::mutex mutex;
  std::vector<json> bodies;
  std::vector<std::string> auth;
  brisel_core::test_support::FakeHttpServer server([&](httplib::Server& s) {
    // The first path segment selects the reply. The pattern allows exactly one slash before
    // chat/completions, so the probe "/ok///" gets its answer only if the command strips the
    // trailing slashes first.
    s.Post(R"(/(\w+)/chat/completions)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
      auth.push_back(req.get_header_value("Authorization"));
      const std::string kind = req.matches[1];
      // The 201 shows that a success status other than 200 is accepted and reported as it came.
      if (kind == "ok") res.set_content(R"({"choices":[{"message":{"content":"Hello"}}]})", "application/json"), res.status = 201;
      // A null reasoning_content is still a field that is present, and that is enough for the
      // reply to count as compatible.
      if (kind == "reasoning") res.set_content(R"({"choices":[{"message":{"reasoning_content":null}}]})", "application/json");
      if (kind == "empty") res.set_content(R"({"choices":[]})", "application/json");
      if (kind == "text") res.set_content("not json", "text/plain");
      if (kind == "missing") res.status = 404, res.set_content("no such model", "text/plain");
    });
  });
  struct Probe {
    std::string path;
    json answer;
  };
  // These four probes all send a key. Their order fixes the order of the recorded bodies and
  // headers compared below.
  const Probe probes[] = {
      {"/ok///", json::parse(R"({"http_status":201,"message":"Connection successful and response validated","status":"success"})")},
      {"/reasoning", json::parse(R"({"http_status":200,"message":"Connection successful and response validated","status":"success"})")},
      {"/empty", json({"err",
                       "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or "
                       "'message.content' / 'message.reasoning_content' field."})},
      {"/missing", json({"err", "Connection failed with status 404 Not Found: no such model"})},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(call("api_test_custom_openai_connection", {{"endpoint", server.base_url() + p.path}, {"model", "m1"}, {"apiKey", "k1"}}), p.answer)
        << p.path;
  }
  // The JSON parser's own message stands in the middle of this error, so only the text before and
  // after it is compared. An error answer is a pair, with the message at index 1.
  auto text_reply = call("api_test_custom_openai_connection", {{"endpoint", server.base_url() + "/text"}, {"model", "m1"}});
  EXPECT_TRUE(std::string(text_reply[1]).starts_with("Endpoint is reachable but returned invalid JSON: ")) << text_reply.dump();
  EXPECT_TRUE(std::string(text_reply[1]).ends_with(". Response: not json")) << text_reply.dump();
  EXPECT_EQ(bodies[0], json::parse(R"({"max_tokens":5,"messages":[{"content":"Hi","role":"user"}],"model":"m1"})"));
  // Four probes sent k1, while the text probe gave no key and so sent no Authorization header,
  // which is read back as an empty string.
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer k1", "Bearer k1", "Bearer k1", "Bearer k1", ""}));
  EXPECT_EQ(call("api_test_custom_openai_connection", {{"endpoint", "ftp://x"}, {"model", "m"}}),
            json({"err", "Endpoint must start with http:// or https://"}));
}

// A server that sends a byte now and then never lets the no-data limit run out: the limit on the
// whole request ends the test all the same. And the test keeps to the host the user named.
TEST_F(SettingsApp, TheConnectionTestEndsAtItsWholeRequestLimitAndIsNotRedirectedElsewhere) {
  // The limits are handed over as managed state and must be in place before the first connection
  // test. Half a second keeps the slow case short.
  ASSERT_TRUE(h.app().state().manage(std::make_shared<settings_commands::ConnectionTestLimits>(
      settings_commands::ConnectionTestLimits{.whole_request = std::chrono::milliseconds(500)})));
  std::atomic<int> elsewhere_calls{0};
  // This server would give a fully valid answer, so following the redirect would show up both as a
  // success and in the counter. It is declared before the second server, whose handler asks it for
  // its URL.
  brisel_core::test_support::FakeHttpServer elsewhere([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_calls;
      res.set_content(R"({"choices":[{"message":{"content":"Hello"}}]})", "application/json");
    });
  });
  brisel_core::test_support::FakeHttpServer server([&](httplib::Server& s) {
    s.Post("/slow/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      // One space is sent about every 50 ms, so some ten bytes arrive before the 500 ms limit and
      // the reply never completes. Returning false once the server is stopping ends the stream,
      // which would otherwise go on without end.
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        server.pause(std::chrono::milliseconds(50));
        if (server.stopping()) return false;
        sink.write(" ", 1);
        return true;
      });
    });
    s.Post("/away/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      // A 307 asks the client to repeat the same POST with its body at the new address, so a
      // client that followed it would reach the handler above.
      res.status = 307;
      res.set_header("Location", elsewhere.url("/v1/chat/completions"));
    });
  });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("api_test_custom_openai_connection", {{"endpoint", server.url("/slow")}, {"model", "m"}}),
            json({"err", "Connection timed out. Please check the endpoint URL."}));
  // The bound is far above the 500 ms limit so that a busy machine does not fail the test, yet it
  // still catches a request that goes on and on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // The redirect is reported as a failed status. Its body is empty, so nothing follows the colon
  // and the space.
  EXPECT_EQ(call("api_test_custom_openai_connection", {{"endpoint", server.url("/away")}, {"model", "m"}, {"apiKey", "k1"}}),
            json({"err", "Connection failed with status 307 Temporary Redirect: "}));
  EXPECT_EQ(elsewhere_calls.load(), 0);
}

}  // namespace
}  // namespace app_lib::api::test
