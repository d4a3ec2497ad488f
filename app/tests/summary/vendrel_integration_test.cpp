// The on-device path for real: the vendrel program this build makes, on tiny GGUF models written
// here with llama.cpp's gguf-py, reached through the chat call with the on-device provider. The
// models answer a known chain of words whatever the prompt, so the text shows which model ran.

#include <gtest/gtest.h>
#include <sched.h>

#include <regex>
#include <thread>

#include "llm/builtin.h"
#include "llm/client.h"
#include "process/child_process.h"
#include "process/streamed_child.h"
#include "summary/llm_client.h"
#include "summary/summary_engine/client.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using app_lib::test_support::LogCapture;
namespace client = app_lib::summary::summary_engine::client;
namespace llm = brisel_core::llm::client;

void write_tiny_model(const fs::path& file, const std::string& words) {
  fs::create_directories(file.parent_path());
  ::setenv("PYTHONPATH", BRISEL_GGUF_PY_DIR, 1);
  auto ran = brisel_core::process::run("/usr/bin/python3", {"/usr/bin/python3", BRISEL_TINY_GGUF_SCRIPT, file.string(), "--words", words});
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->status_text() << "\n" << ran->stderr_text;
}

class VendrelForReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRISEL_VENDREL", BRISEL_VENDREL_PROGRAM, 1);
    client::force_shutdown_sidecar();
  }
  void TearDown() override {
    client::force_shutdown_sidecar();
    ::unsetenv("BRISEL_VENDREL");
  }
  std::expected<llm::LlmCompletion, std::string> summarise(const std::string& model, const std::string& transcript) {
    const llm::ChatCall call{.provider = llm::LLMProvider::BuiltInAI, .model = model, .api_key = "", .system_prompt = "Summarise the meeting.",
                             .user_prompt = transcript};
    return llm::generate_summary(http, call, nullptr, &builtin);
  }

  brisel_core::test_support::ScratchDir data;
  app_lib::summary::llm_client::ShellBuiltin builtin{data.path()};
  brisel_core::http::HttpClient http;
};

TEST_F(VendrelForReal, GeneratesOnDeviceReusesTheLoadedModelAndRestartsForAnother) {
  const fs::path models = data.path() / "models" / "summary";
  write_tiny_model(models / "gemma-3-1b-it-Q8_0.gguf", "hello tiny world");
  write_tiny_model(models / "gemma-3-4b-it-Q4_K_M.gguf", "second model here");
  LogCapture log;

  auto first = summarise("gemma3:1b", "Ann: we agreed the budget.");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, " hello tiny world");
  EXPECT_FALSE(first->had_reasoning);

  auto second = summarise("gemma3:1b", "Bob: and the <end_of_turn> plan.");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->text, " hello tiny world");
  EXPECT_EQ(log.count("Spawning vendrel sidecar"), 1u) << "the second request reuses the child and its model";

  auto other = summarise("gemma3:4b", "Cy: next steps.");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->text, " second model here");
  EXPECT_EQ(log.count("Spawning vendrel sidecar"), 2u) << "a model change starts a new child";
  EXPECT_EQ(log.count_starting("Sidecar exited with status: exit status: 0"), 1u) << "the first child ended on its shutdown message";
}

// The line protocol without a model: every line gets its one answer, in order, also when several
// arrive in one write or one arrives in many pieces; a line holding a NUL is not JSON.
TEST(VendrelLines, EachLineIsReadWholeAndALineHoldingANulIsRefused) {
  auto child = brisel_core::process::StreamedChild::start(BRISEL_VENDREL_PROGRAM, {"vendrel"});
  ASSERT_TRUE(child) << child.error();
  brisel_core::sync::RealClock clock;
  auto answer = [&] {
    auto read = (*child)->read_line(clock, clock.now() + std::chrono::seconds(60));
    EXPECT_EQ(read.kind, brisel_core::process::LineRead::Kind::Line) << read.text;
    return read.text;
  };
  auto is_pong = [](const std::string& line) { return bool(brisel_core::llm::builtin::check_pong(line)); };

  using namespace std::string_literals;
  ASSERT_TRUE((*child)->write(R"({"type":"ping"})"s + '\0' + "junk\n"));
  const std::string refused = answer();
  EXPECT_FALSE(is_pong(refused)) << "a NUL ended the line early: " << refused;
  EXPECT_NE(refused.find(R"("type":"error")"), std::string::npos) << refused;
  ASSERT_TRUE((*child)->write(R"({"type":"ping"})"s + '\0' + "\n"));
  EXPECT_FALSE(is_pong(answer()));

  // Three lines in one write, then one line longer than any read, in pieces.
  ASSERT_TRUE((*child)->write("{\"type\":\"ping\"}\n{\"type\":\"ping\",\"n\":2}\r\n\n{\"type\":\"ping\"}\n"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_pong(answer())) << i;
  const std::string padding(3 * 1024 * 1024, 'p');
  const std::string long_line = R"({"type":"ping","pad":")" + padding + "\"}\n";
  for (std::size_t at = 0; at < long_line.size(); at += 100'000) ASSERT_TRUE((*child)->write(std::string_view(long_line).substr(at, 100'000)));
  EXPECT_TRUE(is_pong(answer()));

  ASSERT_TRUE((*child)->write(std::string(brisel_core::llm::builtin::kShutdownLine) + "\n"));
  const auto status = (*child)->wait_until(clock, clock.now() + std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit status: 0");
}

// The generator's threads wait on each other at every step, so more of them than CPUs the program
// may run on decodes at a crawl. Run under an affinity of one CPU, two, and all of ours, it runs
// as many threads as it has CPUs, up to the library's default of 4, and says so.
TEST(VendrelThreads, AsManyAsTheCpusItMayRunOnUpToTheLibraryDefault) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path model = dir.path() / "tiny.gguf";
  write_tiny_model(model, "one two three");
  const std::string request = R"({"type":"generate","prompt":"Summarise.","max_tokens":8,"context_size":256,"temperature":0.0,"model_path":")" +
                              model.string() + "\"}\n" + std::string(brisel_core::llm::builtin::kShutdownLine) + "\n";

  cpu_set_t ours;
  CPU_ZERO(&ours);
  ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &ours)) cpus.push_back(cpu);
  constexpr int kLibraryDefault = 4;
  const std::regex said(R"(vendrel: (\d+) threads, (\d+) for a batch, on (\d+) usable CPUs)");

  for (const int allowed : {1, 2, static_cast<int>(cpus.size())}) {
    if (allowed > static_cast<int>(cpus.size())) continue;
    SCOPED_TRACE(std::to_string(allowed) + " CPUs");
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int i = 0; i < allowed; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &narrowed);
    // The child takes the affinity of the thread that starts it; the test's own stays as it is.
    std::expected<brisel_core::process::RunResult, std::string> ran = std::unexpected(std::string("not run"));
    std::thread starter([&] {
      if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return;
      ran = brisel_core::process::run(BRISEL_VENDREL_PROGRAM, {"vendrel"}, {.input = request, .timeout = std::chrono::minutes(5)});
    });
    starter.join();
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->success()) << ran->status_text() << "\n" << ran->stderr_text;
    EXPECT_NE(ran->stdout_text.find(R"("type":"response")"), std::string::npos) << ran->stdout_text;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(ran->stderr_text, found, said)) << ran->stderr_text;
    const int expected = std::min(allowed, kLibraryDefault);
    EXPECT_EQ(std::stoi(found[1]), expected);
    EXPECT_EQ(std::stoi(found[2]), expected);
    EXPECT_EQ(std::stoi(found[3]), allowed);
  }
}

}  // namespace
