// The data folder's lock: one process at a time, gone with its process however it ends, and not
// handed down to the programs it starts.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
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

}  // namespace
