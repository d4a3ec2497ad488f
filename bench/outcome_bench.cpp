// A whole write-up of a two-hour meeting against a fake model that answers at once, so that what
// is measured is the pipeline's own cost: settling the configuration, language detection, the
// cache lookup, chunking and cleaning, the HTTP round trips on 127.0.0.1, storing the result, the
// rename and rebuilding meeting.md. Two providers: a cloud-sized budget (one report call) and an
// Ollama model with an 8192-token context (the transcript is chunked). The "calls" counter is the
// number of model calls per run; "meeting.md" times the rebuild alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>

#include "database/manager.h"
#include "meeting_markdown/meeting_markdown.h"
#include "outcome/run_control.h"
#include "secrets/secret_store.h"
#include "support/fake_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace brisel_core;
using nlohmann::json;

// Everything runs against one World, built on first use and shared by the three benchmarks: a fake
// model server, a temporary database with one meeting, and an environment whose host does
// background work inline. A write-up passes the transcript to the pipeline, which calls the fake
// server over HTTP, and has finished by the time the call returns, so a plain timing loop covers
// it whole. The host's last event then tells whether it completed, and the server's call counter
// how many model calls it took.
constexpr int kLines = 1440;  // one line every 5 s for two hours

class InlineHost final : public host::Host {
 public:
  // Keeps just the latest name, which run_once compares with the event of a completed run.
  void emit(std::string_view name, const nlohmann::json&) override { last_event = std::string(name); }
  fs::path app_data_dir() const override { return {}; }
  void spawn_blocking(std::function<void()> work) override { work(); }  // the run finishes before the start returns
  std::string last_event;
};

class MarkdownHooks final : public outcome::OutcomeHooks {
 public:
  // Rebuilds on the calling thread, so a write-up's time includes this work.
  void outcome_written(std::shared_ptr<database::Pool> pool, std::string meeting_id) override {
    meeting_markdown::regenerate_meeting_markdown(*pool, meeting_id);
  }
};

// The server is built first because the settings rows need its address. Both the Ollama endpoint
// and the custom OpenAI one point to it, so either provider can be chosen per run without touching
// the database.
struct World {
  World()
      : model([this](httplib::Server& s) {
          s.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
            ++calls;
            // A list of string-keyed pairs becomes a JSON object, any other list an array; the
            // extra braces around "message" therefore make "choices" an array of one object.
            res.set_content(json{{"choices", {{{"message", {{"content", "# Budget review\n\n## Summary\n\nAgreed.\n\n## Action Items\n\n- Ann\n"}}}}}}}.dump(),
                            "application/json");
          });
          s.Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"modelfile":"FROM x\nPARAMETER num_ctx 8192\n"})", "application/json");
          });
        }) {
    std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
    root = mkdtemp(pattern.data());
    fs::create_directories(root / "meeting");
    db = *database::DatabaseManager::open_in_folder(root / "db");
    auto conn = *db->pool()->acquire();
    (void)conn->execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m', 'Untitled', ?, ?, ?)",
                        {database::now_utc(), database::now_utc(), (root / "meeting").string()});
    (void)conn->execute("INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint, customOpenAIConfig) VALUES "
                        "('1', 'ollama', 'bench', 'large-v3', ?, ?)",
                        {model.base_url(), json{{"endpoint", model.url("/v1")}, {"model", "bench"}}.dump()});
    (void)conn->transaction([&](database::Connection& c) -> database::DbResult<void> {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = fmt::format("Speaker {} says we should look at item {} of the budget before the quarter ends, agreed.",
                                             i % 4, i);
        if (auto done = c.execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES (?, 'm', ?, ?, ?)",
                                  {fmt::format("l{}", i), line, fmt::format("{:02d}:{:02d}", i * 5 / 60, i * 5 % 60), i * 5.0});
            !done)
          return std::unexpected(done.error());
        // The text handed to the pipeline repeats the stored lines with the same stamps, so the
        // two agree.
        transcript += fmt::format("[{:02d}:{:02d}] {}\n", i * 5 / 60, i * 5 % 60, line);
      }
      return {};
    });
    env.host = host;
    env.hooks = std::make_shared<MarkdownHooks>();
    env.secrets = std::make_shared<secrets::MemorySecretStore>();
  }
  ~World() {
    // Releases the database before the folder that holds its files is removed.
    db.reset();
    fs::remove_all(root);
  }

  test_support::FakeHttpServer model;
  // Atomic because the server's handler raises it on another thread than the one that reads it.
  std::atomic<int> calls{0};
  fs::path root;
  std::shared_ptr<database::DatabaseManager> db;
  std::string transcript;
  std::shared_ptr<InlineHost> host = std::make_shared<InlineHost>();
  outcome::OutcomeEnv env;
};

World& world() {
  static World w;
  return w;
}

void run_once(benchmark::State& state, const char* provider) {
  // Fetched before the loop, so that building the database stays out of the timing.
  World& w = world();
  int runs = 0;
  // The counter runs on across benchmarks and repeated calls of this function, so only the
  // difference belongs to this one: from 12 to 20 over 4 runs is 2 calls per run.
  const int before = w.calls;
  for (auto _ : state) {
    auto started = outcome::process_transcript({.text = w.transcript, .model = provider, .model_name = "bench", .meeting_id = "m",
                                                .template_id = "standard_meeting", .summary_language = "en"},
                                               w.env, w.db->pool());
    // A successful return alone says only that the run was started; the event shows that it got to
    // the end.
    if (!started || w.host->last_event != "outcome-written") {
      state.SkipWithError("the run did not complete");
      return;
    }
    ++runs;
  }
  // With no finished run the counter is 0, which avoids a division by zero.
  state.counters["calls"] = runs ? static_cast<double>(w.calls - before) / runs : 0;
  state.counters["transcript_kB"] = static_cast<double>(w.transcript.size()) / 1024;
}

void BM_WriteUp_CloudBudget(benchmark::State& state) { run_once(state, "custom-openai"); }
void BM_WriteUp_OllamaChunked(benchmark::State& state) { run_once(state, "ollama"); }

void BM_MeetingMarkdown_Rebuild(benchmark::State& state) {
  // Works on the meeting as the database holds it at that moment, including whatever earlier
  // write-ups stored.
  World& w = world();
  for (auto _ : state) {
    if (!meeting_markdown::try_regenerate(*w.db->pool(), "m")) state.SkipWithError("rebuild failed");
  }
}

}  // namespace

BENCHMARK(BM_WriteUp_CloudBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteUp_OllamaChunked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeetingMarkdown_Rebuild)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
