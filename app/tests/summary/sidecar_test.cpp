// The vendrel child's manager against a scripted child: finding the program, the idle time-out,
// one child per model, the health ping and the idle unload on a manual clock, the time limit,
// and exchanges that overlap without ever swapping their answers.

#include "summary/summary_engine/sidecar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_vendrel.h"
#include "llm/builtin.h"
#include "support/log_capture.h"
#include "support/process_ended.h"
#include "support/scratch_dir.h"

namespace {
namespace sidecar_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app_lib::summary::summary_engine::sidecar;
using app_lib::test_support::LogCapture;
using brisel_core::sync::ManualClock;
using summary_test::FakeVendrelFolder;

// Builds a request with the real encoder, so the fake child reads the same form the program sends.
// text_of uses the matching parser on the way back.
std::string line_for(const std::string& prompt) { return brisel_core::llm::builtin::request_line({.prompt = prompt}); }

// An ofstream does not create missing folders, so the parents are made first. The files hold one
// byte and get no execute bit: the search is tested on names and places only.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(VendrelProgramSearch, FollowsTheOrderOfPlacesAndTheNameRules) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path exe = dir.path() / "exe", resources = dir.path() / "resources", root = dir.path() / "root";
  touch(exe / "vendrel-x86_64-apple-darwin");
  touch(exe / "vendrel-zz");
  // Only here to make a folder named vendrel.d, whose name begins like the program's but which
  // must not be picked.
  touch(resources / "vendrel.d" / "x");
  touch(resources / "vendrel-aarch64-apple-darwin");
  touch(root / "build" / "bin" / "vendrel");

  ProgramSearch search{.vendrel_env = (dir.path() / "missing").string(), .exe_dir = exe};
  EXPECT_EQ(find_program(search), exe / "vendrel-x86_64-apple-darwin") << "a BRISEL_VENDREL naming nothing is passed over";
  // Once vendrel_env names a file that exists, it wins over the file the exe folder gave a moment
  // ago.
  search.vendrel_env = (exe / "vendrel-zz").string();
  EXPECT_EQ(find_program(search), exe / "vendrel-zz");

  // Without the exact name: the fuzzy rule skips the ".d" folder.
  ProgramSearch fuzzy{.exe_dir = dir.path() / "nowhere", .resource_dir = resources};
  EXPECT_EQ(find_program(fuzzy), resources / "vendrel-aarch64-apple-darwin");
  // With the triple set, the exact name vendrel-aarch64-apple-darwin leads to the same file as the
  // fuzzy rule. In both searches the missing exe folder is passed over without an error.
  fuzzy.target_triple = "aarch64-apple-darwin";
  EXPECT_EQ(find_program(fuzzy), resources / "vendrel-aarch64-apple-darwin");

  // The project root is taken as two levels above the source folder: root/app/src gives root, then
  // build/bin/vendrel below it. "/src" has just one level above it, so that search ends in an
  // error of its own.
  ProgramSearch dev{.app_source_dir = root / "app" / "src"};
  EXPECT_EQ(find_program(dev), root / "build" / "bin" / "vendrel");
  EXPECT_EQ(find_program(ProgramSearch{.app_source_dir = fs::path("/src")}).error().message, "Failed to determine project root");

  auto none = find_program(ProgramSearch{.exe_dir = dir.path() / "nowhere"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("BRISEL_VENDREL"), std::string::npos) << none.error().message;
}

TEST(VendrelIdleTimeout, ReadsDigitsAndAPlusElseTheDefault) {
  // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and gives
  // 300. Zero is a value in its own right, not a request for the default. Text that is only partly
  // a number is refused whole: "10m" gives 300, not 10. The null pointer stands for an unset
  // variable.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"600", 600}, {"+600", 600}, {"0", 0}, {"18446744073709551615", 18446744073709551615ULL},
      {nullptr, 300}, {"", 300}, {"-5", 300}, {"10m", 300}, {" 60", 300}, {"18446744073709551616", 300}, {"+", 300}, {"++1", 300},
  };
  for (const auto& [value, seconds] : cases) EXPECT_EQ(parse_idle_timeout(value), seconds) << (value ? value : "(unset)");
}

// The fake folder reaches the children through an environment variable, so it must exist before a
// manager starts one. Its journal and list of starts grow through the whole test, even across
// several managers, and the expected counts include earlier steps.
class Sidecar : public ::testing::Test {
 protected:
  // Fills in the manual clock only when the options bring none, so a test can still run on the
  // system clock.
  std::shared_ptr<SidecarManager> manager(std::uint64_t idle_timeout = 300, SidecarOptions options = {}) {
    if (!options.clock) options.clock = clock;
    return std::make_shared<SidecarManager>(FakeVendrelFolder::program(), idle_timeout, options);
  }
  // One generation exchange of a prompt with the manager's child for `model`.
  static std::expected<std::string, SidecarError> generate(SidecarManager& m, const std::string& prompt, const fs::path& model = "/m/a.gguf",
                                                           brisel_core::sync::Duration limit = 900s) {
    // The exchange is held from here until the function returns, covering both the model check and
    // the request. Without that, another generation could replace the child between the two.
    auto exchange = m.begin_exchange(nullptr);
    if (auto running = m.ensure_running(*exchange, model); !running) return std::unexpected(running.error());
    // The limit runs on the manager's clock. On the manual clock it passes only when a test
    // advances the time, however long the exchange really takes.
    return m.send_request(*exchange, line_for(prompt), limit);
  }
  // Folds success, a manager error and an unparsable answer into one string, so that a single
  // comparison checks both the outcome and its text.
  static std::string text_of(const std::expected<std::string, SidecarError>& answer) {
    if (!answer) return "error: " + answer.error().message;
    auto response = brisel_core::llm::builtin::parse_response(*answer);
    return response ? response->text : "unreadable: " + *answer;
  }

  FakeVendrelFolder fake;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(Sidecar, OneChildPerModelFileWithTheIdleTimeOutInItsEnvironment) {
  LogCapture log("debug");
  auto m = manager(600);
  // The scripted child answers this prompt with the time-out it found in its environment, which
  // shows that the manager passed on 600.
  EXPECT_EQ(text_of(generate(*m, "[env]")), "600");
  EXPECT_EQ(text_of(generate(*m, "second")), "echo: second");
  EXPECT_EQ(fake.starts().size(), 1u) << "the same model reuses the child";
  EXPECT_EQ(log.count("Spawning vendrel sidecar"), 1u);
  EXPECT_EQ(log.count("Sidecar already running with correct model"), 1u);
  EXPECT_EQ(log.count("Sidecar shutdown complete"), 1u) << "the first start clears state through a shutdown too";

  EXPECT_EQ(text_of(generate(*m, "other", "/m/b.gguf")), "echo: other");
  ASSERT_EQ(fake.starts().size(), 2u) << "another model starts another child";
  const std::string first = std::to_string(fake.starts()[0]);
  // The order matters as well as the counts: the first child is told to shut down before the
  // second gets its request.
  EXPECT_EQ(fake.journal(), (std::vector<std::string>{first + " generate", first + " generate", first + " shutdown",
                                                      std::to_string(fake.starts()[1]) + " generate"}));
  EXPECT_EQ(log.count_starting("Sidecar exited with status: exit status: 0"), 1u);
}

TEST_F(Sidecar, IdleChildIsUnloadedOnlyOnceItsTimeOutHasPassed) {
  struct Case {
    std::uint64_t timeout;
    std::chrono::seconds kept_at;  // idle this long at a check: still loaded
  };
  // The time-out must be exceeded, not just reached: with 300 the child stays at 300 s and goes at
  // 301 s; with 0 it stays at 0 s and goes at 1 s.
  for (const Case c : {Case{300, 300s}, Case{0, 0s}}) {
    LogCapture log("debug");
    auto m = manager(c.timeout, {.idle_interval = 1s});
    ASSERT_EQ(text_of(generate(*m, "hello")), "echo: hello");
    // The two loops wait for their next tick.
    ASSERT_TRUE(clock->await_waiters(2));
    if (c.kept_at > 0s) {
      clock->advance(c.kept_at);
      const std::string checked = "Idle check: " + std::to_string(c.kept_at.count()) + "s since last activity";
      ASSERT_TRUE(app_lib::test_support::eventually([&] { return log.count(checked) == 1; })) << checked;
      // Both loops must be waiting on the clock again before the next advance, or the one-second
      // step could pass before the idle loop has asked for its tick.
      ASSERT_TRUE(clock->await_waiters(2));
    }
    EXPECT_TRUE(m->is_running()) << c.timeout;
    clock->advance(1s);
    ASSERT_TRUE(app_lib::test_support::eventually([&] { return !m->is_running(); })) << c.timeout;
    EXPECT_EQ(log.count("Sidecar idle for " + std::to_string(c.kept_at.count() + 1) + "s (timeout: " + std::to_string(c.timeout) +
                        "s), shutting down"),
              1u)
        << c.timeout;
    // The journal is shared by both cases, so the second one waits for the second shutdown line.
    EXPECT_TRUE(fake.await_journal("shutdown", c.timeout == 300 ? 1 : 2));
  }
}

TEST_F(Sidecar, AChildKilledWhileIdleFailsItsPingAndTheNextGenerationStartsAFreshOne) {
  LogCapture log;
  auto m = manager();
  ASSERT_EQ(text_of(generate(*m, "hello")), "echo: hello");
  ASSERT_TRUE(clock->await_waiters(2));
  fake.kill_last_child();
  // Thirty seconds bring the health loop to its ping, which finds the child dead and clears the
  // running state.
  clock->advance(30s);
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return !m->is_running(); }));
  EXPECT_EQ(log.count_starting("Health check failed: "), 1u);
  EXPECT_EQ(text_of(generate(*m, "again")), "echo: again");
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST_F(Sidecar, AChildThatDiedIsReplacedByTheNextGenerationWithoutWaitingForAPing) {
  LogCapture log;
  auto m = manager();
  // The loops' first ticks are behind them, and the clock never moves: no ping can notice a death.
  ASSERT_EQ(text_of(generate(*m, "warm")), "echo: warm");
  ASSERT_TRUE(clock->await_waiters(2));

  // Killed while idle: the manager sees the child has exited, not a broken pipe.
  fake.kill_last_child();
  // The kill takes effect at its own pace. Waiting for the process to end makes sure the next
  // request meets a dead child, not a dying one.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return app_lib::test_support::process_ended(fake.starts().back()); }));
  EXPECT_EQ(text_of(generate(*m, "after a kill")), "echo: after a kill");
  EXPECT_EQ(fake.starts().size(), 2u);

  // Dead in the middle of a request: that one fails, the next starts a fresh child at once.
  EXPECT_EQ(text_of(generate(*m, "[die]")), "error: Sidecar closed stdout (process may have crashed)");
  EXPECT_EQ(text_of(generate(*m, "right after")), "echo: right after");
  EXPECT_EQ(fake.starts().size(), 3u);
  // No ping failed, so both replacements came from the generations themselves.
  EXPECT_EQ(log.count_starting("Health check failed: "), 0u);
}

TEST_F(Sidecar, AnAnswerPastItsLimitStopsTheChild) {
  LogCapture log;
  auto m = manager();
  std::expected<std::string, SidecarError> answer;
  // Runs on its own thread because the call blocks until the clock is advanced below; the gate
  // "never" is not released.
  std::thread generation([&] { answer = generate(*m, "[hold:never]"); });
  ASSERT_TRUE(fake.await_journal("generate"));
  ASSERT_TRUE(clock->await_waiters(3));  // the two loops and the answer
  // Exactly the limit is enough here, unlike the idle time-out, which must be exceeded.
  clock->advance(900s);
  generation.join();
  EXPECT_EQ(text_of(answer), "error: Request timed out after 900s");
  EXPECT_EQ(log.count("Request timeout after 900s, shutting down sidecar"), 1u);
  EXPECT_FALSE(m->is_running());
  EXPECT_TRUE(fake.await_journal("shutdown"));
}

TEST_F(Sidecar, APingQueuedBehindALongGenerationStillPasses) {
  auto m = manager();
  ASSERT_EQ(text_of(generate(*m, "warm")), "echo: warm");
  std::expected<std::string, SidecarError> answer;
  std::thread generation([&] { answer = generate(*m, "[hold:g] long"); });
  // The journal already holds the warm-up's "generate", so the held request is the second.
  ASSERT_TRUE(fake.await_journal("generate", 2));
  // Starts as an error, so the check at the end passes only if send_ping really returned success.
  std::expected<void, SidecarError> ping = std::unexpected(SidecarError::failed("not run"));
  std::thread pinger([&] { ping = m->send_ping(); });
  // One waiter means the ping is queued behind the generation that holds the exchange. Only then
  // does advancing the clock test that its limit has not started.
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return m->exchange_waiters() == 1; }));
  ASSERT_TRUE(clock->await_waiters(3));
  // The generation runs six seconds: past the ping's own five, which have not begun.
  clock->advance(6s);
  fake.release("g");
  generation.join();
  pinger.join();
  EXPECT_EQ(text_of(answer), "echo: [hold:g] long");
  EXPECT_TRUE(ping) << ping.error().message;
  EXPECT_TRUE(m->is_running());
}

TEST_F(Sidecar, OverlappingGenerationsAndPingsNeverTakeEachOthersAnswers) {
  // Runs on real time, as no thread here advances a clock.
  SidecarOptions options{.clock = brisel_core::sync::system_clock()};
  auto m = manager(300, options);
  ASSERT_EQ(text_of(generate(*m, "first")), "echo: first");
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> wrong{0}, failed_pings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Spreads the pings so that in each round two of the six threads ping while four generate.
        // Over 15 rounds that makes 30 pings and 60 generations.
        if ((t + r) % 3 == 0) {
          if (!m->send_ping()) ++failed_pings;
          continue;
        }
        // Each prompt is unique, such as "t2r5", so an answer that went to the wrong thread cannot
        // match the expected echo.
        const std::string prompt = "t" + std::to_string(t) + "r" + std::to_string(r);
        if (text_of(generate(*m, prompt)) != "echo: " + prompt) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed_pings.load(), 0);
  EXPECT_EQ(fake.starts().size(), 1u) << "no generation restarted another's child";
  // Every exchange, ping or generation, must have given back its place in the count.
  EXPECT_EQ(m->active_requests(), 0u);
}

}  // namespace sidecar_test
}  // namespace
