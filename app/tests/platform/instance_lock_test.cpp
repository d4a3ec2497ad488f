// The data folder's lock: one process at a time, gone with its process however it ends, and not
// handed down to the programs it starts.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"
#include "core_support/own_cases.h"
#include "support/scratch_dir.h"

namespace {

namespace lock = app_lib::platform::instance_lock;
namespace fs = std::filesystem;

// A child that takes the lock, starts `sleep` (which outlives it) and waits to be killed. Answers
// its id and the sleeper's, once it holds the lock.
std::pair<pid_t, pid_t> holder(const fs::path& folder) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto held = lock::hold(folder);
    if (!held || !*held) ::_exit(2);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(ready[1], &sleeper, sizeof sleeper);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t sleeper = -1;
  if (::read(ready[0], &sleeper, sizeof sleeper) != sizeof sleeper) sleeper = -1;
  ::close(ready[0]);
  return {child, sleeper};
}

TEST(InstanceLock, OneProcessHoldsTheFolderUntilItIsKilled) {
  brisel_core::test_support::ScratchDir dir;
  const fs::path folder = dir.path() / "data";
  const auto [child, sleeper] = holder(folder);
  ASSERT_GT(child, 0);
  ASSERT_GT(sleeper, 0) << "the holder could not take the lock";
  EXPECT_TRUE(fs::exists(folder / lock::kLockFile));

  // Taken: this process is the second copy.
  auto second = lock::hold(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);

  // Killed without a chance to clean up; the program it started lives on, and holds nothing.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the started program should still run";
  EXPECT_TRUE(app_lib::test_support::eventually([&] {
    auto now = lock::hold(folder);
    return now && *now;
  }));
  ::kill(sleeper, SIGKILL);
  // Held now, it stays held: asking again changes nothing.
  EXPECT_TRUE(*lock::hold(folder));
}

// What a child that asks for the lock answers: 0 held, 1 taken by another, 2 cannot be held.
int hold_in_child(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = lock::hold(folder);
    ::_exit(!held ? 2 : *held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lock file that is not a file (a folder, a link, a pipe) is set aside and made afresh, and the
// lock held: nothing else changes (what a link points to stays), and the fresh lock keeps a
// second process off as any other.
TEST(InstanceLock, ALockFileThatIsNoFileIsSetAsideAndMadeAfresh) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); }},
      {"a link to a file", [](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "not the lock's";
         fs::create_symlink(elsewhere, lock);
       }},
      {"a dangling link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"a link to a folder", [](const fs::path& lock, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, lock);
       }},
      {"a pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brisel_core::test_support::ScratchDir dir;
    const fs::path folder = dir.path() / "data";
    const fs::path lock_file = folder / lock::kLockFile;
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(folder);
    c.make(lock_file, elsewhere);
    const auto kind = fs::symlink_status(lock_file).type();

    const auto [holder_pid, sleeper] = holder(folder);
    ASSERT_GT(sleeper, 0) << "the lock was not held";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file)));
    EXPECT_EQ(hold_in_child(folder), 1) << "a second process is kept off";
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != lock::kLockFile) aside.push_back(entry.path().filename().string());
    }
    if (kind == fs::file_type::symlink) {
      EXPECT_TRUE(aside.empty()) << aside.front();
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].starts_with("brisel.lock-set-aside-")) << aside[0];
      EXPECT_EQ(fs::symlink_status(folder / aside[0]).type(), kind);
    }
    if (fs::is_regular_file(elsewhere)) {
      EXPECT_EQ(brisel_core::test_support::read_file(elsewhere), "not the lock's");
    }
    ::kill(holder_pid, SIGKILL);
    ::waitpid(holder_pid, nullptr, 0);
    ::kill(sleeper, SIGKILL);
  }
}

// A lock file a run with sudo left (root's, mode 0600) cannot be opened by the user: it is set
// aside and made afresh, unless a running process holds it (that root copy still runs), when this
// copy is the second one and changes nothing.
TEST(InstanceLock, ALockFileTheUserCannotOpenIsSetAsideOnlyWhenNobodyHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file another user owns needs root to be made";
  brisel_core::test_support::ScratchDir dir;
  const fs::path folder = dir.path() / "data";
  fs::create_directories(folder);
  const uid_t user = 65534;  // the user whose data folder it is
  if (::chown(folder.c_str(), user, user) != 0 || ::chown(dir.path().c_str(), user, user) != 0) {
    GTEST_SKIP() << "this machine cannot give a folder to another user: " << std::strerror(errno);
  }
  // A sandbox may run as root yet map no other user, or keep the scratch folder's parents closed
  // to one: then no other user's start can be made here at all.
  {
    const pid_t probe = ::fork();
    if (probe == 0) {
      const bool reachable = ::setgid(user) == 0 && ::setuid(user) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0;
      ::_exit(reachable ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "another user cannot be made or cannot reach the scratch folder here";
  }
  const fs::path file = folder / lock::kLockFile;
  const int roots = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(roots, 0);
  // The user's start, in a child that is that user: 0 refused, 1 held, 2 an error.
  auto start_as_user = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
      auto held = lock::hold(folder);
      ::_exit(!held ? 2 : *held ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  ASSERT_EQ(::flock(roots, LOCK_EX), 0);
  EXPECT_EQ(start_as_user(), 0) << "the root copy runs: this one is the second";
  EXPECT_EQ(fs::directory_iterator(folder)->path(), file) << "nothing set aside";

  ASSERT_EQ(::flock(roots, LOCK_UN), 0);
  EXPECT_EQ(start_as_user(), 1);
  struct stat made {};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, user) << "the lock file is the user's again";
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != file) aside.push_back(e.path().filename().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("brisel.lock-set-aside-")) << aside[0];
  ::close(roots);
}

}  // namespace

namespace {

// Written to leave "run without the lock" on, as a case once did for every later checkpoint case
// of its program; run only by the case below, in a child.
TEST(InstanceLockLeft, DISABLED_RunsWithoutTheLockAndLeavesIt) { lock::run_without_lock(); }
TEST(InstanceLockLeft, DISABLED_StartsWithTheLock) { EXPECT_FALSE(lock::running_without_lock()); }

TEST(InstanceLockLeft, ACaseThatLeavesRunWithoutTheLockOnFailsAndTheNextHasTheLock) {
  const auto run = brisel_core::test_support::run_own_cases(
      "InstanceLockLeft.DISABLED_RunsWithoutTheLockAndLeavesIt:InstanceLockLeft.DISABLED_StartsWithTheLock");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("InstanceLockLeft.DISABLED_RunsWithoutTheLockAndLeavesIt left run without the lock changed: off before it, "
                            "on after it"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[  FAILED  ] InstanceLockLeft.DISABLED_RunsWithoutTheLockAndLeavesIt ("), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[       OK ] InstanceLockLeft.DISABLED_StartsWithTheLock ("), std::string::npos) << run.output;
}

}  // namespace
