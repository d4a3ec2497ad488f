// The runner against real programs: big input and output at once, limits, early exits.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "process/child_process.h"
#include "sync/cancel_token.h"

namespace brisel_core::process {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, LargeInputAndOutputFlowAtOnceWithoutStalling) {
  // Far more than a pipe holds in either direction: a runner that wrote all input before reading
  // any output would wait for ever on `cat`.
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
  RunOptions options;
  options.input = input;
  options.max_output_bytes = input.size();
  options.timeout = 30s;
  auto result = run("/bin/cat", {"cat"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success()) << result->status_text();
  EXPECT_TRUE(result->stdout_text == input);
  EXPECT_TRUE(result->input_error.empty());
}

TEST(ChildProcess, ReportsExitStatusAndBothStreams) {
  auto result = run("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->status_text(), "exit status: 3");
  EXPECT_EQ(result->stdout_text, "out\n");
  EXPECT_EQ(result->stderr_text, "err\n");
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto result = run("/bin/echo", {"echo", "$HOME;", "a b", "'q'"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "$HOME; a b 'q'\n");
}

TEST(ChildProcess, TimeLimitAndCancelKillTheProgram) {
  RunOptions limited;
  limited.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto timed = run("/bin/sleep", {"sleep", "20"}, limited);
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_TRUE(timed->timed_out);
  EXPECT_EQ(timed->status_text(), "signal: 9 (SIGKILL)");

  sync::CancelToken token;
  RunOptions cancellable;
  cancellable.cancel = &token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    token.cancel();
  });
  auto cancelled = run("/bin/sleep", {"sleep", "20"}, cancellable);
  canceller.join();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(cancelled->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The run names its child as soon as it runs; the child's busy time grows while it works and
// stands still while it sleeps, which is what tells a hanging program from a slow one.
TEST(ChildProcess, TheStartedChildIsNamedAndItsBusyTimeGrowsOnlyWhileItWorks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool grows;
  };
  for (const auto& c : {Case{"working", {"sh", "-c", "while :; do :; done"}, true}, Case{"sleeping", {"sleep", "30"}, false}}) {
    SCOPED_TRACE(c.name);
    sync::CancelToken token;
    std::atomic<pid_t> child{0};
    RunOptions options;
    options.cancel = &token;
    options.started = [&child](pid_t pid) { child.store(pid); };
    std::thread runner([&] { (void)run(c.args[0] == "sh" ? "/bin/sh" : "/bin/sleep", c.args, options); });
    struct End {
      sync::CancelToken& token;
      std::thread& runner;
      ~End() {
        token.cancel();
        runner.join();
      }
    } end{token, runner};
    const auto state = [&] {
      std::ifstream in("/proc/" + std::to_string(child.load()) + "/stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Started, past its start-up (a working child runs, a sleeping one has gone to sleep).
    while (std::chrono::steady_clock::now() < deadline && (child.load() == 0 || state() != (c.grows ? 'R' : 'S'))) std::this_thread::sleep_for(10ms);
    ASSERT_NE(child.load(), 0) << "the run never named its child";
    const auto first = busy_time(child.load());
    ASSERT_TRUE(first);
    std::optional<std::chrono::nanoseconds> later;
    do {
      std::this_thread::sleep_for(300ms);
      later = busy_time(child.load());
      ASSERT_TRUE(later);
    } while (c.grows && *later == *first && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(*later > *first, c.grows) << first->count() << " ns, then " << later->count() << " ns";
  }
  EXPECT_FALSE(busy_time(0));
}

TEST(ChildProcess, ProgramThatIgnoresItsInputDoesNotEndThisProcess) {
  // `true` exits without reading: the writes meet a closed pipe (EPIPE, never SIGPIPE here).
  const std::string input(4 << 20, 'x');
  RunOptions options;
  options.input = input;
  auto result = run("/bin/true", {"true"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success());
  EXPECT_FALSE(result->input_error.empty());
}

TEST(ChildProcess, MissingProgramAndOutputCap) {
  auto missing = run("/nonexistent/ffmpeg", {"ffmpeg"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  RunOptions capped;
  capped.max_output_bytes = 1000;
  auto result = run("/usr/bin/head", {"head", "-c", "3000000", "/dev/zero"}, capped);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text.size(), 1000u);
}

}  // namespace
}  // namespace brisel_core::process
