// Running outside programs: output read as it comes, exit statuses in words, and children (with
// whatever they started) ended by the time limit or the cancel token.
#include "process/child_process.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisel_core::process::RunError;
using brisel_core::process::RunOptions;
using brisel_core::process::RunResult;
using brisel_core::process::run;

const fs::path kShell = "/bin/sh";

TEST(ChildProcess, CollectsOutputAndWordsTheStatus) {
  auto ok = run(kShell, {"-c", "printf out; printf err >&2; read line; echo \"[$line]\""});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->standard_output, "out[]\n");  // standard input is empty
  EXPECT_EQ(ok->standard_error, "err");
  EXPECT_EQ(ok->status_text(), "exit status: 0");

  auto failed = run(kShell, {"-c", "exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->status_text(), "exit status: 3");

  auto killed = run(kShell, {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status_text(), "signal: 9 (SIGKILL)");

  auto missing = run("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, RunError::Stage::Spawn);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(ChildProcess, AChattyChildNeverBlocksAndItsOutputIsCapped) {
  RunOptions options;
  options.max_output_bytes = 1000;
  options.time_limit = 30s;
  // 8 MiB on each stream: far more than a pipe holds.
  auto ran = run(kShell, {"-c", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2; exit 0"}, options);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->ending, RunResult::Ending::Exited);
  EXPECT_TRUE(ran->success());
  EXPECT_EQ(ran->standard_output.size(), 1000u);
  EXPECT_EQ(ran->standard_error.size(), 1000u);
}

// The shell starts a sleeper of its own and waits: both must go.
struct Sleepers {
  brisel_core::test_support::ScratchDir dir;
  fs::path pids = dir.path() / "pids";
  std::vector<std::string> arguments() const {
    return {"-c", "sleep 600 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait"};
  }
  void expect_all_gone() const {
    std::ifstream in(pids);
    int pid = 0, count = 0;
    while (in >> pid) {
      ++count;
      // Gone, or at most a zombie waiting for its reaper; a killed process takes a moment to die.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      std::string state;
      for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip;
        if (!(stat >> skip >> skip >> state) || state == "Z" || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(state.empty() || state == "Z") << pid << " is " << state;
    }
    EXPECT_EQ(count, 2);
  }
};

TEST(ChildProcess, TheTimeLimitEndsTheChildAndWhatItStarted) {
  Sleepers sleepers;
  RunOptions options;
  options.time_limit = 300ms;
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(kShell, sleepers.arguments(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->ending, RunResult::Ending::TimedOut);
  EXPECT_FALSE(ran->success());
  EXPECT_EQ(ran->status_text(), "signal: 9 (SIGKILL)");
  sleepers.expect_all_gone();
}

TEST(ChildProcess, CancellingEndsTheChild) {
  Sleepers sleepers;
  brisel_core::sync::CancelToken cancel;
  RunOptions options;
  options.cancel = &cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(kShell, sleepers.arguments(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->ending, RunResult::Ending::Cancelled);
  sleepers.expect_all_gone();

  // Already cancelled: the child does not get to run on.
  auto again = run(kShell, {"-c", "sleep 600"}, options);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ending, RunResult::Ending::Cancelled);
}

}  // namespace
