// Ask against a real database file, with a fake OpenAI-compatible endpoint (the custom provider)
// and a fake Ollama on 127.0.0.1: the model budget per provider, the scopes, and the replies.

#include "ask/ask.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>

#include "database/repositories/setting.h"
#include "database/row_fixture.h"
#include "llm/builtin_models.h"
#include "llm/summary_language.h"
#include "log/log.h"
#include "secrets/secret_store.h"
#include "support/fake_http_server.h"
#include "support/scratch_dir.h"

namespace {

using namespace brisel_core;
using database::repositories::setting::SettingsRepository;
using database::row_test::ok;
using test_support::FakeHttpServer;

// The fake model: answers every chat request with `reply`, and keeps what it was asked.
struct FakeModel {
  // Requests are handled on the server's threads while the test thread asks for the count, so both
  // take this lock.
  std::mutex mutex;
  // The model's answer is JSON held as a string inside the JSON of the chat response, hence the
  // escaped quotes.
  std::string reply = R"({"choices":[{"message":{"content":"{\"found\": true, \"answer\": \"Friday\", \"cited_line_ids\": [\"L1\"]}"}}]})";
  std::vector<std::string> bodies;
  // Must stay the last member: its handlers use the members above, which therefore exist before it
  // is built and outlive it on destruction.
  FakeHttpServer server{[this](httplib::Server& s) {
    s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(req.body);
      res.set_content(reply, "application/json");
    });
    // Ollama's model description: "ctx-<n>" has a context of n tokens; "broken" is unreadable.
    s.Post("/api/show", [](const httplib::Request& req, httplib::Response& res) {
      const std::string model = nlohmann::json::parse(req.body).value("name", "");
      if (model.starts_with("broken")) return res.set_content("{not json", "application/json");
      // Takes the text between the first "-" and the first ".": "ctx-4096.a" gives "4096". What
      // follows the dot has no effect on the context size, so names can differ and still describe
      // the same size.
      const std::string context = model.substr(model.find('-') + 1, model.find('.') - model.find('-') - 1);
      res.set_content(R"({"modelfile":"","details":{"family":"llama"},"model_info":{"llama.context_length":)" + context + "}}", "application/json");
    });
  }};
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
};

// Runs blocking work at once on the calling thread, so it has finished when spawn_blocking
// returns, and discards emitted events.
struct DataHost : host::Host {
  std::filesystem::path data;
  void emit(std::string_view, const nlohmann::json&) override {}
  std::filesystem::path app_data_dir() const override { return data; }
  void spawn_blocking(std::function<void()> work) override { work(); }
};

// Gives each test its own settings, scratch folder and fake model. A test picks a provider with
// use_custom or use, adds meetings before their lines, then calls resolve for the model choice
// alone or question for the whole path.
class Ask : public database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    // The host and resolve must see the same data folder, since a downloaded model is looked for
    // beneath it.
    host->data = data.path();
  }
  void use_custom() {
    // The "/v1" suffix makes chat requests reach the handler the fake server registers under
    // "/v1/chat/completions".
    ok(SettingsRepository::save_custom_openai_config(pool(), *secrets, {.endpoint = model.server.base_url() + "/v1", .model = "m"}));
  }
  void use(std::string_view provider, std::string_view name, std::optional<std::string> endpoint = std::nullopt) {
    ok(SettingsRepository::save_model_config(pool(), provider, name, "base", endpoint));
  }
  // Resolves afresh on each call, so a test can change a setting or add a file and see the effect
  // at once.
  std::expected<ask::Llm, std::string> resolve() { return ask::resolve_llm(pool(), *secrets, data.path()); }
  std::expected<ask::AskAnswer, std::string> question(std::string_view q, std::optional<std::string> meeting = std::nullopt) {
    // The fixture owns the pool; the empty deleter keeps this shared pointer from destroying it.
    const auto shared = std::shared_ptr<database::Pool>(&pool(), [](database::Pool*) {});
    return ask::ask(q, meeting, std::nullopt, {.pool = shared, .secrets = secrets, .host = host, .builtin = nullptr});
  }
  // The creation time is the same for each meeting, which makes 2026-07-20 recognisable as the
  // fallback date when started_at can't be read.
  void meeting(std::string_view id, std::string_view started_at) {
    run("INSERT INTO meetings (id, title, created_at, updated_at, started_at) VALUES (?, ?, '2026-07-20T10:00:00+00:00', "
        "'2026-07-20T10:00:00+00:00', ?)",
        {id, std::string("Title ") + std::string(id), started_at});
  }
  // The text timestamp is the same on each row; the times that tests expect come from
  // audio_start_time.
  void line(std::string_view meeting_id, std::string_view id, double t, std::string_view text) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, ?, ?, '00:00', ?)",
        {id, meeting_id, text, t});
  }

  test_support::ScratchDir data;
  std::shared_ptr<secrets::MemorySecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
  std::shared_ptr<DataHost> host = std::make_shared<DataHost>();
  FakeModel model;
};

TEST_F(Ask, TheBudgetFollowsTheProvider) {
  const auto base = model.server.base_url();
  // The expected budgets show a reserve, a floor and a cap: 4096 less 2500 is 1596, a context of
  // 2000 is lifted to 1500, and 32768 is held at 12000. A description that can't be read gives
  // 3000 instead of an error.
  const struct {
    std::string provider, name;
    std::uint64_t budget;
  } ollama[] = {{"ollama", "ctx-4096.a", 1596}, {"ollama", "ctx-2000.a", 1500}, {"ollama", "ctx-32768.a", 12000}, {"ollama", "broken.a", 3000}};
  for (const auto& c : ollama) {
    use(c.provider, c.name, base);
    auto llm = resolve();
    ASSERT_TRUE(llm) << llm.error();
    EXPECT_EQ(llm->budget, c.budget) << c.name;
    EXPECT_EQ(llm->ollama_endpoint, base);
  }

  // A cloud provider without a key is refused by name; once the key is saved, the budget is a
  // fixed 8000 and the key is handed on with it.
  use("groq", "llama");
  EXPECT_EQ(resolve(), std::unexpected(std::string("API key not found for groq")));
  ok(SettingsRepository::save_api_key(pool(), *secrets, "groq", "gsk"));
  ASSERT_TRUE(resolve());
  EXPECT_EQ(resolve()->budget, 8000u);
  EXPECT_EQ(resolve()->api_key, "gsk");

  use("builtin-ai", "gemma3:1b");
  EXPECT_EQ(resolve(), std::unexpected(std::string("The on-device model isn't downloaded yet. Download it in Settings.")));
  // The refusal above turns into success once a file exists at the model's path; these few bytes
  // are enough, so resolving doesn't load the weights.
  const auto file = *llm::builtin_models::get_model_path(data.path(), "gemma3:1b");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "weights";
  ASSERT_TRUE(resolve());
  EXPECT_EQ(resolve()->budget, 12000u) << "32768-token context";

  // Choosing the custom provider isn't enough: its endpoint is stored separately, and use_custom
  // supplies it.
  use("custom-openai", "m");
  EXPECT_EQ(resolve(), std::unexpected(std::string("Custom OpenAI provider selected but no configuration found")));
  use_custom();
  ASSERT_TRUE(resolve());
  EXPECT_EQ(resolve()->budget, 12000u);
  EXPECT_EQ(resolve()->custom_endpoint, base + "/v1");

  use("nonsense", "m");
  EXPECT_EQ(resolve(), std::unexpected(std::string("Unsupported LLM provider: nonsense")));
}

// Follows the same kind of unreadable description through a whole question: the chat request is
// still sent, once, and its answer comes back.
TEST_F(Ask, AnUnreadableOllamaDescriptionStillReachesTheModel) {
  use("ollama", "broken.b", model.server.base_url());
  meeting("m1", "2026-07-21T09:00:00Z");
  line("m1", "l1", 1, "We ship Friday");
  auto answer = question("When do we ship?", "m1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->found);
  EXPECT_EQ(model.asked(), 1u);
}

// The steps follow the order of the checks: blank question, missing model, unknown meeting, empty
// transcript. Each setup call removes one obstacle so that the next refusal shows, so they can't
// be reordered freely.
TEST_F(Ask, RefusalsBeforeTheModel) {
  EXPECT_EQ(question("   "), std::unexpected(std::string("Ask a question first")));
  EXPECT_EQ(question("When?", "m1"), std::unexpected(std::string("No summary model is set up. Open Settings to choose one.")))
      << "the model comes before the meeting";
  use_custom();
  meeting("m1", "2026-07-21T09:00:00Z");
  EXPECT_EQ(question("When?", "unknown"), std::unexpected(std::string("Session not found")));
  // A line of white space alone counts as no transcript.
  line("m1", "l1", 1, "  ");
  EXPECT_EQ(question("When?", "m1"), std::unexpected(std::string("There is no transcript to ask about yet")));

  const auto all_not_found = ask::not_found(ask::Scope::All);
  // Across all sessions, a question with no searchable word, or one that matches no line, is a
  // normal "not found" answer rather than an error.
  auto stop_words = question("What did they say about it?");
  ASSERT_TRUE(stop_words);
  EXPECT_EQ(stop_words->answer, all_not_found.answer);
  auto nothing_kept = question("budget deadline");
  ASSERT_TRUE(nothing_kept);
  EXPECT_EQ(nothing_kept->answer, all_not_found.answer);
  // None of the questions above may cost a model request.
  EXPECT_EQ(model.asked(), 0u);
}

TEST_F(Ask, AnswersFromTheLinesAndCitesThem) {
  use_custom();
  meeting("m1", "2026-07-21T09:00:00Z");
  // The unreadable start time makes this meeting fall back to its creation date, seen in the
  // second prompt below.
  meeting("m2", "not a time");
  line("m1", "l1", 3725.9, "We ship Friday");
  line("m2", "l2", 5, "Shipping_plans 100% agreed");
  line("m2", "l3", 6, "Unrelated");

  auto session = question("When do we ship?", "m1");
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->found);
  EXPECT_EQ(ask::answer_json(*session),
            R"({"found":true,"answer":"Friday","citations":[{"meetingId":"m1","meetingTitle":"Title m1","lineId":"l1","t":3725.9,"text":"We ship Friday"}]})");
  const auto sent = nlohmann::json::parse(model.bodies.back());
  EXPECT_NEAR(sent["temperature"].get<double>(), 0.1, 1e-6);
  // The dump escapes each newline as a backslash and an "n", hence the doubled backslashes;
  // further down the message is read out of the JSON and has real newlines.
  EXPECT_NE(sent.dump().find("## Title m1 (2026-07-21)\\n[L1] [62:05] We ship Friday\\n"), std::string::npos) << sent.dump();

  // All meetings: only lines holding a stem, newest meeting first; "%" and "_" match literally.
  auto all = question("shipping_plans 100%");
  ASSERT_TRUE(all) << all.error();
  const std::string user = nlohmann::json::parse(model.bodies.back())["messages"][1]["content"];
  EXPECT_NE(user.find("## Title m2 (2026-07-20)\n[L1] [00:05] Shipping_plans 100% agreed\n"), std::string::npos) << user;
  EXPECT_EQ(user.find("Unrelated"), std::string::npos);
  EXPECT_EQ(user.find("We ship Friday"), std::string::npos) << "\"shippi\" is not in \"ship\"";
}

// The order of preference is the language passed in, then the one chosen for the meeting, then the
// detected one. A blank argument counts as none, but an unknown code such as "xx" gives no
// language instead of falling back to the meeting's Danish.
TEST_F(Ask, TheAnswerLanguage) {
  meeting("m1", "2026-07-21T09:00:00Z");
  const auto folder = data.path() / "m1";
  std::filesystem::create_directories(folder);
  // The languages are read from metadata in the meeting's folder, so the row must point there
  // first.
  run("UPDATE meetings SET folder_path = ? WHERE id = 'm1'", {folder.string()});
  ASSERT_TRUE(llm::summary_language::write_detected_summary_language_to_metadata(folder, "de"));
  const std::optional<std::string> m1 = "m1";
  EXPECT_EQ(ask::answer_language(pool(), m1, std::nullopt), "German") << "only a detected language";
  ASSERT_TRUE(llm::summary_language::write_summary_language_to_metadata(folder, "da"));
  const struct {
    std::optional<std::string> meeting, language, expected;
  } cases[] = {
      {m1, std::nullopt, "Danish"},  {m1, " ", "Danish"},           {m1, "fr", "French"},
      {m1, "xx", std::nullopt},      {std::nullopt, std::nullopt, std::nullopt}, {"unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ask::answer_language(pool(), c.meeting, c.language), c.expected) << c.language.value_or("-");
}

TEST_F(Ask, ACorrectedLineIsSearchedShownAndCitedCorrected) {
  use_custom();
  meeting("m1", "2026-07-21T09:00:00Z");
  // The stored text lacks "ship", so the search below can only succeed through the correction.
  line("m1", "l1", 1, "We chip on Friday");
  run("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('s1', 'Anna', '2026-07-20T10:00:00+00:00', "
      "'2026-07-20T10:00:00+00:00')");
  // The edit supplies the speaker as well as the text: the transcript row names none, yet the
  // prompt shows Anna.
  run("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('m1', 'l1', 'We ship on Friday', 's1', "
      "'2026-07-20T10:00:00+00:00')");
  auto all = question("ship?");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->citations.size(), 1u);
  EXPECT_EQ(all->citations[0].text, "We ship on Friday");
  const std::string user = nlohmann::json::parse(model.bodies.back())["messages"][1]["content"];
  EXPECT_NE(user.find("[L1] [00:01] Anna: We ship on Friday\n"), std::string::npos) << user;
}

TEST_F(Ask, AReplyWithoutJsonLogsItsLength) {
  use_custom();
  meeting("m1", "2026-07-21T09:00:00Z");
  line("m1", "l1", 1, "We ship Friday");
  model.reply = R"({"choices":[{"message":{"content":"Friday, I think."}}]})";
  std::vector<std::string> warnings;
  std::mutex log_mutex;
  log::init("info");
  // The sink refers to locals of this test, so it must be removed before they go out of scope. It
  // ignores the level and collects each message it receives.
  log::set_sink([&](log::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(log_mutex);
    warnings.emplace_back(message);
  });
  auto answer = question("When do we ship?", "m1");
  log::set_sink(nullptr);
  EXPECT_EQ(answer, std::unexpected(std::string("The model's answer could not be read. Try asking again.")));
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Ask: the model's reply had no readable JSON object (16 chars)"), warnings.end());
}

// Here the response body itself is at fault, not the model's text within it: HTML, a list where a
// string belongs, and JSON cut short. Each must end in the same message as a reply without an
// object.
TEST_F(Ask, AnAnswerBodyThatCannotBeReadAsksForAnotherTry) {
  use_custom();
  meeting("m1", "2026-07-21T09:00:00Z");
  line("m1", "l1", 1, "We ship Friday");
  // Not JSON at all, JSON of another shape: the model call cannot read them, and the user is told
  // what to do rather than the parser's report.
  for (const char* body : {"<html>Bad gateway</html>", R"({"choices":[{"message":{"content":["a list"]}}]})", "{\"choices\": [{"}) {
    model.reply = body;
    const auto answer = question("When do we ship?", "m1");
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error(), "The model's answer could not be read. Try asking again.") << body;
  }
}

}  // namespace
