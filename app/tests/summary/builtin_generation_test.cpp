// On-device generation through the process-wide manager slot, against a scripted child: what
// fails before any child starts, the request line, how each kind of answer ends, a cancel during a
// generation, a child that dies or is killed, and the two ways the slot is emptied.

#include "summary/summary_engine/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_vendrel.h"
#include "llm/builtin_models.h"
#include "llm/client.h"
#include "summary/llm_client.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {
namespace builtin_generation_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app_lib::summary::summary_engine;
using app_lib::summary::llm_client::ShellBuiltin;
using app_lib::test_support::LogCapture;
using brisel_core::sync::CancelToken;
using brisel_core::sync::ManualClock;
using summary_test::FakeVendrelFolder;

// The manager slot belongs to the process, not to a test, so both SetUp and TearDown empty it.
// Each case then starts with no manager and can count child starts from zero. The child is the
// scripted program named by the environment variable, and the models sit in a scratch folder.
class BuiltinGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRISEL_VENDREL", FakeVendrelFolder::program().c_str(), 1);
    client::force_shutdown_sidecar();
    fs::create_directories(models());
    // A few bytes of text are enough for these to be found as model files. No Qwen file is made,
    // which the missing-file case relies on.
    std::ofstream(models() / "gemma-3-1b-it-Q8_0.gguf") << "weights";
    std::ofstream(models() / "gemma-3-4b-it-Q4_K_M.gguf") << "weights";
  }
  void TearDown() override {
    // Runs while the fixture's members still exist: the child is stopped before its scratch
    // folders go.
    client::force_shutdown_sidecar();
    ::unsetenv("BRISEL_VENDREL");
  }
  fs::path models() const { return data.path() / "models" / "summary"; }
  // Blocks until the answer or error is there, so a case that acts in the middle of a generation
  // calls this from a thread of its own.
  std::expected<std::string, sidecar::SidecarError> generate(const std::string& user, const CancelToken* cancel = nullptr,
                                                            const std::string& model = "gemma3:1b") {
    return client::generate_with_builtin(data.path(), model, "You summarise.", user, cancel, {.clock = clock});
  }
  // Folds both outcomes into one string for comparing. An empty answer that succeeded shows as "",
  // which no error can, since errors carry the prefix.
  static std::string shown(const std::expected<std::string, sidecar::SidecarError>& answer) {
    return answer ? *answer : "error: " + answer.error().message;
  }
  // What the scripted child answers to `user`: its whole prompt back.
  static std::string echoed(const std::string& user) {
    return "echo: " + *brisel_core::llm::builtin_models::format_prompt("gemma3", "You summarise.", user);
  }
  bool slot_empty() {
    auto& slot = client::sidecar_manager_slot();
    std::lock_guard lock(slot.lock);
    return !slot.manager;
  }

  FakeVendrelFolder fake;
  brisel_core::test_support::ScratchDir data;
  // Handed to the manager with each call, so its timed waits move on only when a case advances
  // this clock; no case sits through the real seconds.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// Two applications of one process (two data folders) each find the model in their own folder.
TEST_F(BuiltinGeneration, EachDataFolderFindsItsOwnModelFile) {
  // Both folders hold a file of the same name, so a cache keyed by the model name alone would give
  // the second call the first folder's path.
  brisel_core::test_support::ScratchDir other;
  fs::create_directories(other.path() / "models" / "summary");
  std::ofstream(other.path() / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf") << "weights";
  auto first = client::get_cached_model_path(data.path(), "gemma3:1b");
  auto second = client::get_cached_model_path(other.path(), "gemma3:1b");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, models() / "gemma-3-1b-it-Q8_0.gguf");
  EXPECT_EQ(*second, other.path() / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf");
}

TEST_F(BuiltinGeneration, FailuresBeforeTheChildStartNoChild) {
  CancelToken cancelled;
  cancelled.cancel();
  // The model and its file are fine here, so the token is the only reason to fail.
  EXPECT_EQ(shown(generate("x", &cancelled)), "error: Generation cancelled before starting");
  EXPECT_EQ(shown(generate("x", nullptr, "llama3")), "error: Unknown model: llama3");
  // A known model whose file is absent, unlike the unknown name above: the message gives the full
  // path looked for and the model's display name.
  EXPECT_EQ(shown(generate("x", nullptr, "qwen3.5:2b")),
            "error: Model file not found: " + (models() / "Qwen3.5-2B-Q4_K_M.gguf").string() + ". Please download the model 'Qwen 3.5 2B (Balanced)' first.");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(fake.starts().empty());
}

TEST_F(BuiltinGeneration, EachKindOfAnswerEndsAsItShouldOnOneChild) {
  LogCapture log;
  // The quotes, the line break and the non-ASCII letters must survive the trip as JSON. The child
  // answers this prompt with the request line itself, which is parsed below.
  auto request = generate("[request] with \"quotes\"\nand æøå");
  ASSERT_TRUE(request) << request.error().message;
  const auto line = nlohmann::json::parse(*request);
  EXPECT_EQ(line["prompt"], "<start_of_turn>user\nYou summarise.<end_of_turn>\n<start_of_turn>user\n[request] with \"quotes\"\nand æøå"
                            "<end_of_turn>\n<start_of_turn>model\n");
  EXPECT_EQ(line["max_tokens"], 4096);
  EXPECT_EQ(line["context_size"], 32768);
  EXPECT_EQ(line["model_path"], (models() / "gemma-3-1b-it-Q8_0.gguf").string());
  EXPECT_EQ(line["stop_tokens"], nlohmann::json::array({"<end_of_turn>"}));
  EXPECT_EQ(line["top_k"], 64);

  EXPECT_EQ(shown(generate("[error]")), "error: Sidecar error: model exploded");
  EXPECT_EQ(shown(generate("[failed]")), "error: Generation failed: out of memory");
  // An empty answer is a success, not an error.
  EXPECT_EQ(shown(generate("[empty]")), "");
  // A line that cannot be read is neither shown nor kept, whatever bytes it holds.
  for (const char* unreadable : {"[nul]", "[escaped-nul]"}) {
    EXPECT_EQ(shown(generate(unreadable)), "error: The answer could not be read. Try asking again.") << unreadable;
  }
  EXPECT_EQ(shown(generate("plain")), echoed("plain"));
  // Seven generations have run by now, four of them ending in errors, and all were served by the
  // first child.
  EXPECT_EQ(fake.starts().size(), 1u) << "an error answer leaves the child to serve the next request";
  EXPECT_EQ(log.count("Initializing sidecar manager"), 1u);
  EXPECT_EQ(log.count("Spawning vendrel sidecar"), 1u);

  EXPECT_EQ(shown(generate("other", nullptr, "gemma3:4b")), echoed("other"));
  EXPECT_EQ(fake.starts().size(), 2u) << "a model change starts a new child";
}

TEST_F(BuiltinGeneration, CancelDuringAGenerationStopsTheChildAndTheNextStartsAnother) {
  LogCapture log;
  CancelToken token;
  std::expected<std::string, sidecar::SidecarError> answer;
  std::thread generation([&] { answer = generate("[hold:never][stubborn]", &token); });
  // The cancel must land on a running generation; a token cancelled earlier would end in
  // "Generation cancelled before starting" instead.
  ASSERT_TRUE(fake.await_journal("generate"));
  token.cancel();
  // The shutdown message goes out; the child ignores it, so after three seconds it is killed.
  ASSERT_TRUE(fake.await_journal("shutdown"));
  // Time advanced before a wait has begun does not count towards it, so the clock may move only
  // once all three are waiting.
  ASSERT_TRUE(clock->await_waiters(3));  // the two loops and the wait for the exit
  clock->advance(2900ms);
  EXPECT_EQ(log.count("Sidecar didn't exit gracefully, killing"), 0u);
  // 2900 ms and 100 ms make exactly the three seconds, so the kill falls due on this step and not
  // on the one before.
  clock->advance(100ms);
  // The thread writes `answer`, so it is read only after the join.
  generation.join();
  EXPECT_EQ(shown(answer), "error: Generation cancelled by user");
  EXPECT_EQ(log.count("Generation cancelled by user, shutting down sidecar"), 1u);
  EXPECT_EQ(log.count("Sidecar didn't exit gracefully, killing"), 1u);

  EXPECT_EQ(shown(generate("next")), echoed("next"));
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(BuiltinGeneration, CancelWhileQueuedBehindAnotherLeavesItsChildAlone) {
  std::expected<std::string, sidecar::SidecarError> first, second;
  CancelToken token;
  std::thread a([&] { first = generate("[hold:a] first"); });
  ASSERT_TRUE(fake.await_journal("generate"));
  std::thread b([&] { second = generate("second", &token); });
  // Cancelling before the second call has queued would test another path. One waiter means it has
  // reached the manager and is waiting for the first exchange to end.
  ASSERT_TRUE(app_lib::test_support::eventually([&] {
    auto& slot = client::sidecar_manager_slot();
    std::lock_guard lock(slot.lock);
    return slot.manager && slot.manager->exchange_waiters() == 1;
  }));
  token.cancel();
  // Returns while the first generation is still held, which shows that a cancelled call does not
  // wait for its turn.
  b.join();
  EXPECT_EQ(shown(second), "error: Generation cancelled by user");
  fake.release("a");
  a.join();
  EXPECT_EQ(shown(first), echoed("[hold:a] first"));
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST_F(BuiltinGeneration, TheChatCallReceivesTopLevelTextsOnly) {
  // The model file and the child's program are both in place, so the missing nice program is what
  // makes the start fail; the error still names the child's program.
  ShellBuiltin builtin(data.path(), {.clock = clock, .nice_program = "/nonexistent/nice"});
  brisel_core::http::HttpClient http;
  brisel_core::llm::client::ChatCall call{.provider = brisel_core::llm::client::LLMProvider::BuiltInAI, .model = "gemma3:1b", .api_key = "",
                                          .system_prompt = "S", .user_prompt = "U"};
  auto answer = brisel_core::llm::client::generate_summary(http, call, nullptr, &builtin);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to spawn vendrel at \"" + FakeVendrelFolder::program() + "\"") << "no system reason beneath it";
}

TEST_F(BuiltinGeneration, EmptyingTheSlotStopsTheChildNowOrAfterItsExchanges) {
  LogCapture log;
  ASSERT_EQ(shown(generate("warm")), echoed("warm"));
  client::force_shutdown_sidecar();
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(fake.await_journal("shutdown"));
  EXPECT_EQ(log.count("Force shutting down sidecar for app exit"), 1u);

  std::expected<std::string, sidecar::SidecarError> held;
  std::thread generation([&] { held = generate("[hold:g] in flight"); });
  // The second "generate" entry is the held one; the warm-up wrote the first.
  ASSERT_TRUE(fake.await_journal("generate", 2));
  // Weak, so that the case does not itself keep the manager alive and the last check can see it
  // go.
  std::weak_ptr<sidecar::SidecarManager> draining;
  {
    // The lock is held for this block only, since the graceful shutdown below works on the same
    // slot.
    auto& slot = client::sidecar_manager_slot();
    std::lock_guard lock(slot.lock);
    draining = slot.manager;
  }
  client::shutdown_sidecar_gracefully();
  EXPECT_TRUE(slot_empty()) << "the slot empties at once";
  // A generation arriving meanwhile gets a manager and a child of its own.
  EXPECT_EQ(shown(generate("meanwhile")), echoed("meanwhile"));
  // One child each for the warm-up, the held generation and this one.
  EXPECT_EQ(fake.starts().size(), 3u);
  EXPECT_EQ(log.count("Detaching sidecar manager for graceful shutdown"), 1u);
  // The old manager waits for its exchange, checking every half second.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return log.count("Initiating graceful shutdown of sidecar") == 1; }));
  fake.release("g");
  generation.join();
  EXPECT_EQ(shown(held), echoed("[hold:g] in flight"));
  // Each try advances another half second, because the background task may not yet be waiting when
  // a single advance is made.
  ASSERT_TRUE(app_lib::test_support::eventually([&] {
    clock->advance(500ms);
    return log.count("No active requests, proceeding with shutdown") == 1;
  }));
  // The first "shutdown" entry came from the forced stop at the start, so the drained child's is
  // the second.
  EXPECT_TRUE(fake.await_journal("shutdown", 2));
  // The background task lets go of the manager once its child is stopped.
  EXPECT_TRUE(app_lib::test_support::eventually([&] { return draining.expired(); }));
}

}  // namespace builtin_generation_test
}  // namespace
