// Every request that carries a key, a token or the user's words, against a service that answers
// each request with a 3xx to another host: that host receives no key, no token and no body. And
// the requests that carry none of the user's (model files) still follow such a redirect.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "analytics/analytics.h"
#include "providers/anthropic.h"
#include "api/links.h"
#include "calendar/endpoints.h"
#include "calendar/google.h"
#include "calendar/oauth.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/context.h"
#include "cloud/outcomes.h"
#include "database/manager.h"
#include "providers/groq.h"
#include "http/http_client.h"
#include "llm/client.h"
#include "llm/ollama_metadata.h"
#include "model_lists/listing.h"
#include "providers/ollama.h"
#include "providers/openai.h"
#include "providers/openrouter.h"
#include "secrets/secret_store.h"
#include "settings/destinations.h"
#include "settings/kv.h"
#include "database/state.h"
#include "support/command_harness.h"
#include "support/fake_http_server.h"
#include "whisper_engine/commands.h"
#include "sync/process_state.h"

namespace {

using namespace std::chrono_literals;
using brisel_core::test_support::FakeHttpServer;
namespace http = brisel_core::http;
namespace llm = brisel_core::llm::client;
namespace cloud = brisel_core::cloud;
namespace oauth = brisel_core::calendar::oauth;

// A service that sends every request on to `elsewhere` with `status`, and the other host, on
// another loopback address, which records all of what reaches it.
class RedirectingService {
 public:
  // Members are built in declaration order, whatever the order here, so `elsewhere` must stay
  // declared before `origin`, whose handler asks it for a URL, and the mutex, counters and list
  // before both.
  RedirectingService()
      : elsewhere([this](httplib::Server& s) {
          // Routes, not a pre-routing handler: the body is read before a route runs.
          auto record = [this](const httplib::Request& req, httplib::Response& res) {
            // Flattens the request into one line that can be searched, such as "GET /v1/me? []
            // Host=...". An empty body shows as " [] ", which the test looks for, so the brackets
            // and the spaces around them are part of the check.
            std::string seen = req.method + " " + req.path + "?" + httplib::detail::params_to_query_str(req.params) + " [" + req.body + "]";
            // Headers are included because that is where most keys and tokens travel.
            for (const auto& [name, value] : req.headers) seen += " " + name + "=" + value;
            std::lock_guard lock(mutex);
            reached.push_back(seen);
            res.set_content("{}", "application/json");
          };
          // The pattern matches any path. httplib serves HEAD requests from the Get routes, so
          // those are recorded too.
          s.Get(".*", record).Post(".*", record).Put(".*", record).Patch(".*", record).Delete(".*", record);
        }, "127.0.0.2"),
        origin([this](httplib::Server& s) {
          // Answers before routing, so any method and path gets the redirect without a route of
          // its own.
          s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            ++asked;
            // Read again for each request, which lets the test change the status while the server
            // keeps running.
            res.status = status.load();
            // Keeps the path but not the query, since req.path does not contain it. A query seen
            // on the other host was therefore put there by the client.
            res.set_header("Location", elsewhere.url(req.path));
            return httplib::Server::HandlerResponse::Handled;
          });
        }) {}

  // Hands over what was recorded and leaves the list empty, so each case is judged on its own
  // requests.
  std::vector<std::string> take_reached() {
    std::lock_guard lock(mutex);
    return std::exchange(reached, {});
  }

  // Atomic because server threads and the test thread both use these without taking the mutex.
  std::atomic<int> asked{0};
  std::atomic<int> status{307};
  std::mutex mutex;
  std::vector<std::string> reached;
  FakeHttpServer elsewhere;
  FakeHttpServer origin;
};

TEST(CredentialRedirects, NoKeyTokenOrBodyReachesAnotherHostWhateverTheRedirect) {
  const brisel_core::process_state::Scope put_back;  // the legacy server's address is the process's
  RedirectingService service;
  const std::string base = service.origin.base_url();
  app_lib::test_support::CommandHarness h;
  auto db = h.open_database();
  ASSERT_TRUE(db);
  {
    // The block ends the connection's life before the cases run, as some of them work on the same
    // pool.
    auto conn = *db->pool()->acquire();
    // The transcript holds the phrase searched for later, so a request built from the stored
    // meeting is covered as well as a chat prompt.
    for (const char* sql : {"INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Weekly', '2026-07-20T10:00:00+00:00', "
                            "'2026-07-20T10:00:00+00:00')",
                            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l1', 'm1', 'the private words', '00:00')"}) {
      ASSERT_TRUE(conn->execute(sql, {}));
    }
  }
  cloud::Context context{db->pool(), std::make_shared<brisel_core::secrets::MemorySecretStore>(), cloud::Limits{}};
  // The account calls take their address from this setting through the context, while the
  // processor and the upload below are given it directly.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*context.pool, "cloud_url", base));
  // The same token text is passed to the processor and the upload, so one entry in the list of
  // secrets covers every cloud case.
  ASSERT_TRUE(context.secrets->set("app_settings/cloud_session_token", "cloud-token"));
  const std::filesystem::path audio = h.root() / "audio.wav";
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // upload reads it. Its content is no listed secret: the check for an empty body is what would
  // catch it arriving elsewhere.
  std::ofstream(audio) << std::string(4096, 'a');

  const http::HttpClient chat_client(llm::chat_client_options());
  const llm::ChatSettings hosts{.hosts = {.openai = base, .anthropic = base, .groq = base, .openrouter = base, .ollama = base},
                                .request_time_limit = 10s};
  // Makes the send function for one provider. The inner lambda copies `provider`, a parameter that
  // is gone once this returns, and refers to the client, settings and address, which outlive the
  // table.
  auto chat = [&](llm::LLMProvider provider) {
    return [&, provider] {
      llm::ChatCall call{.provider = provider, .model = "m", .api_key = "chat-key", .system_prompt = "s", .user_prompt = "the private words"};
      // The custom provider has no entry in `hosts`, so its address goes into the call itself.
      if (provider == llm::LLMProvider::CustomOpenAI) call.custom_endpoint = base + "/v1";
      (void)llm::generate_summary(chat_client, call, nullptr, nullptr, hosts);
    };
  };
  const app_lib::model_lists::ListingConfig listing{.base_url = base};
  brisel_core::calendar::endpoints::Endpoints endpoints;
  // The revoke address is the one endpoint the revoke case needs to have pointed at the fake
  // service.
  endpoints.google_revoke_url = base + "/revoke";
  const oauth::AccountLookupTexts texts{.transport = "{}", .status = "{}", .parse = "{}"};
  const cloud::client::HttpCloudProcessor processor(base, "cloud-token");

  struct Case {
    const char* what;
    std::function<void()> send;
  };
  // Results are thrown away, since what counts is what the two hosts saw, and most of these calls
  // are bound to fail. Caches are made inside the send functions, so each round really asks again
  // and no answer is kept from an earlier status.
  const std::vector<Case> cases = {
      {"OpenAI chat", chat(llm::LLMProvider::OpenAI)},
      {"Claude chat", chat(llm::LLMProvider::Claude)},
      {"Groq chat", chat(llm::LLMProvider::Groq)},
      {"OpenRouter chat", chat(llm::LLMProvider::OpenRouter)},
      {"Ollama chat", chat(llm::LLMProvider::Ollama)},
      {"custom endpoint chat", chat(llm::LLMProvider::CustomOpenAI)},
      {"custom endpoint test",
       [&] { (void)h.call("api_test_custom_openai_connection", {{"endpoint", base + "/v1"}, {"model", "m"}, {"apiKey", "custom-key"}}); }},
      {"OpenAI models",
       [&] {
         app_lib::model_lists::ModelsCache<app_lib::openai::OpenAIModel> cache;
         (void)app_lib::openai::list_models(listing, cache, "list-key");
       }},
      {"Anthropic models",
       [&] {
         app_lib::model_lists::ModelsCache<app_lib::anthropic::AnthropicModel> cache;
         (void)app_lib::anthropic::list_models(listing, cache, "list-key");
       }},
      {"Groq models",
       [&] {
         app_lib::model_lists::ModelsCache<app_lib::groq::GroqModel> cache;
         (void)app_lib::groq::list_models(listing, cache, "list-key");
       }},
      {"OpenRouter models", [&] { (void)app_lib::openrouter::get_openrouter_models({.base_url = base}); }},
      {"Ollama models", [&] { (void)app_lib::ollama::get_models_via_http_async(base); }},
      {"Ollama model details", [&] { (void)brisel_core::llm::ollama_metadata::ModelMetadataCache().get_or_fetch("m", base); }},
      {"Ollama pull", [&] { (void)app_lib::ollama::pull_ollama_model(h.app(), "m", base); }},
      {"Ollama delete", [&] { (void)app_lib::ollama::delete_ollama_model("m", base); }},
      {"legacy backend probe",
       [&] {
         app_lib::api::links::set_server_address(base);
         (void)h.call("test_backend_connection", {{"authToken", "backend-token"}});
       }},
      {"cloud account", [&] { (void)cloud::account::send(context, "GET", "/v1/me", std::nullopt, cloud::account::Bearer::With); }},
      {"cloud file",
       [&] { (void)cloud::account::get_authed(context, "/v1/models/file", std::nullopt, nullptr, [](std::string_view) { return true; }, nullptr, nullptr); }},
      {"cloud job status", [&] { (void)processor.status("j1"); }},
      {"cloud job result", [&] { (void)processor.result("j1"); }},
      {"cloud job delete", [&] { (void)processor.delete_job("j1"); }},
      {"cloud token check", [&] { (void)processor.check_token(); }},
      {"cloud upload",
       [&] { (void)cloud::client::HttpUploadTransport().upload(base, "cloud-token", audio, cloud::JobRequest(), [](auto, auto) {}); }},
      {"cloud outcome", [&] { (void)cloud::outcomes::write_again(context, *db->pool(), "m1", std::nullopt, std::nullopt); }},
      {"calendar token", [&] { (void)oauth::post_token("Google", base + "/token", {{"refresh_token", "refresh-token"}}, "refresh"); }},
      {"calendar account", [&] { (void)oauth::get_account(base + "/me", "access-token", texts); }},
      {"calendar events", [&] { (void)oauth::get_with_bearer(base + "/events", "access-token", {}, texts, 5s); }},
      {"calendar revoke", [&] { (void)brisel_core::calendar::google::revoke_token(endpoints, "access-token", 5s); }},
      {"usage data",
       [&] { (void)app_lib::analytics::ServiceClient(base + "/capture", "phc_key", 5s).capture({.event = "e", .distinct_id = "u", .properties = {}}); }},
  };
  // Searched for as plain substrings. "private words" is part of both the chat prompt and the
  // stored transcript, so it stands for the user's text in either.
  const std::vector<std::string> secrets = {"chat-key", "custom-key", "list-key", "backend-token", "cloud-token", "refresh-token",
                                            "access-token", "phc_key", "private words"};
  // 307 and 308 ask a client to repeat the method and body, while after 301, 302 and 303 a POST
  // commonly becomes a GET. The others are not ordinary redirects, but they come with a Location
  // header here too, so a client that follows any 3xx would be noticed.
  for (int status : {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 399}) {
    service.status = status;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(status) + " " + c.what);
      const int before = service.asked.load();
      c.send();
      // Without this a case that failed before sending anything would pass, as nothing would have
      // reached the other host.
      EXPECT_GT(service.asked.load(), before) << "never reached the service";
      // An empty list passes: not following the redirect is as good as following it with nothing
      // attached.
      for (const auto& seen : service.take_reached()) {
        // Methods that carry no body by custom are the ones allowed through, so a repeated POST or
        // DELETE fails even when it is empty.
        EXPECT_TRUE(seen.starts_with("GET ") || seen.starts_with("HEAD ")) << seen;
        // Finds the empty brackets written by the recorder. The trailing space comes from the
        // first header after them.
        EXPECT_NE(seen.find(" [] "), std::string::npos) << "a body reached the other host: " << seen;
        // Covers path, query, body and headers together, since the recorder put them into one
        // line.
        for (const auto& secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
      }
    }
  }
}

// What carries nothing of the user's may follow: a model file handed out from elsewhere. A
// destination test, a POST like the webhook deliveries, is answered by the redirect instead.
TEST(CredentialRedirects, ModelFilesFollowARedirectToAnotherHostAndPostsDoNot) {
  std::string model(28'311'552 + 4096, '\0');
  // Overwrites four bytes in place, so the length stays 28,315,648 bytes, the size expected on
  // disk at the end.
  model.replace(0, 4, "lmgg");
  // Declared before both servers, whose handlers refer to these, so that they are destroyed after
  // them.
  std::mutex mutex;
  std::vector<std::string> received;
  FakeHttpServer elsewhere(
      [&](httplib::Server& s) {
        s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex);
          // A HEAD request would land here as well and be listed as a GET, so the single entry
          // expected at the end rules out an extra one.
          received.push_back("GET " + req.path);
          res.set_content(model, "application/octet-stream");
        });
        // This route exists so that a POST which did follow the redirect would leave an entry,
        // marked with whether it still had its signature.
        s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex);
          received.push_back("POST " + req.path + (req.get_header_value("X-Brisel-Signature").empty() ? " unsigned" : " signed"));
          res.set_content("ok", "text/plain");
        });
      },
      "127.0.0.2");
  FakeHttpServer front([&](httplib::Server& s) {
    s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", elsewhere.url(req.path));
      return httplib::Server::HandlerResponse::Handled;
    });
  });

  auto tested = brisel_core::settings::destinations::test_destination({.url = front.url("/hook"), .secret = "s", .app_version = "0.4.3"});
  // The redirect counts as an answer, so the call itself succeeds and the refusal shows in `ok`. A
  // transport error would fail here instead.
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_FALSE(tested->ok);

  namespace whisper = app_lib::whisper_engine;
  app_lib::test_support::CommandHarness h;
  const std::filesystem::path models = h.data_dir() / "models";
  // Keeps the download inside the harness's own data directory, the same one the engine below is
  // given.
  whisper::commands::models_dir(h.app()).set(models);
  auto db = h.open_database();
  ASSERT_TRUE(db);
  // Points the model hub at the redirecting server. The account set next becomes the first part of
  // the path, /acct/..., checked at the end.
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), whisper::commands::kModelHubUrlSetting, front.base_url()));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(*db->pool(), whisper::commands::kModelHubAccountSetting, "acct"));
  {
    auto engine = whisper::whisper_engine::WhisperEngine::new_with_models_dir(
        models, whisper::whisper_engine::EngineOptions{.download_limits = [](std::uint64_t) { return http::ClientOptions{.no_data_timeout = 10s}; }});
    // value() throws if the engine could not be made, so an unusable one does not get into the
    // slot.
    whisper::commands::engine_slot(h.app()).set(engine.value());
  }
  // Takes the engine back out of the slot, so it has to come after the slot is filled.
  whisper::commands::engine_slot(h.app()).get()->discover_models();
  // Kept and checked after the teardown below, so that the slot is emptied and the database closed
  // whether or not the download worked.
  const auto downloaded = h.call("whisper_download_model", {{"modelName", "tiny-q5_1"}});
  {
    // Lets go of the slot's hold on the engine before the database and the application end.
    whisper::commands::engine_slot(h.app()).set(nullptr);
  }
  db->cleanup();
  EXPECT_EQ(downloaded, nlohmann::json(nullptr)) << (downloaded ? "" : downloaded.error().dump());
  // The full size shows that the file came from the other host: the redirect's own reply has no
  // such content.
  EXPECT_EQ(std::filesystem::file_size(models / "ggml-tiny-q5_1.bin"), model.size());

  // The exact list proves both halves of the test: the download arrived with its path unchanged,
  // and the POST to /hook did not arrive at all.
  EXPECT_EQ(received, (std::vector<std::string>{"GET /acct/whisper.cpp/resolve/main/ggml-tiny-q5_1.bin"}));
}

}  // namespace
