// A child spoken to line by line: lines in order (the last one without its line feed too), the
// environment it is given, descriptors it must not inherit, writes to a child that is gone, and
// the waits for a line and for the exit on a manual clock.

#include "process/streamed_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/environment_scope.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::process {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<StreamedChild> sh(const std::string& script, const StreamedChildOptions& options = {}) {
  auto child = StreamedChild::start("/bin/sh", {"sh", "-c", script}, options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : nullptr;
}

LineRead read(StreamedChild& child) {
  sync::RealClock clock;
  return child.read_line(clock, clock.now() + 30s);
}

TEST(StreamedChild, AnswersLineByLineInOrderAndEndsWithItsOutput) {
  // Each line given comes back; the last piece before the end counts as a line.
  auto child = sh("while read -r line; do echo \"got $line\"; done; printf 'tail'");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write("one\ntwo\n"));
  EXPECT_EQ(read(*child).text, "got one");
  EXPECT_EQ(read(*child).text, "got two");
  ASSERT_TRUE(child->write(std::string(200000, 'x') + "\n")) << "a line longer than a pipe holds";
  EXPECT_EQ(read(*child).text.size(), 200004u);
  child->close_input();
  const auto last = read(*child);
  EXPECT_EQ(last.kind, LineRead::Kind::Line);
  EXPECT_EQ(last.text, "tail");
  EXPECT_EQ(read(*child).kind, LineRead::Kind::End);
  sync::RealClock clock;
  const auto status = child->wait_until(clock, clock.now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit status: 0");
}

TEST(StreamedChild, GetsTheEnvironmentWithChangesAndNoDescriptorOfOurs) {
  const test_support::EnvironmentScope kept("STREAMED_CHILD_KEPT", "kept");
  const test_support::EnvironmentScope set("STREAMED_CHILD_SET", "old");
  // A descriptor opened without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto child = sh("echo \"$STREAMED_CHILD_KEPT $STREAMED_CHILD_SET\"; ls /proc/self/fd | sort -n | tr '\\n' ' '",
                  {.environment = {{"STREAMED_CHILD_SET", "new"}}});
  ::close(leaky);
  ASSERT_TRUE(child);
  EXPECT_EQ(read(*child).text, "kept new");
  // 0, 1, 2 and the folder `ls` itself opens.
  const std::string fds = read(*child).text;
  EXPECT_TRUE(fds == "0 1 2 3 " || fds == "0 1 2 3") << fds;
}

TEST(StreamedChild, WritingToAGoneChildFailsWithoutEndingThisProcess) {
  auto running = sh("read -r line");
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_ended());
  // A child that closed its output answers nothing more, though it still runs.
  auto mute = sh("exec 1>&-; read -r line");
  ASSERT_TRUE(mute);
  EXPECT_EQ(read(*mute).kind, LineRead::Kind::End);
  EXPECT_TRUE(mute->has_ended());

  auto child = sh("exit 0");
  ASSERT_TRUE(child);
  sync::RealClock clock;
  ASSERT_TRUE(child->wait_until(clock, clock.now() + 30s));
  EXPECT_TRUE(child->has_ended());
  auto written = child->write("hello\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), WriteError(WriteFailure::Failed, "Broken pipe"));
  EXPECT_EQ(read(*child).kind, LineRead::Kind::End);
}

// A child that stops reading cannot hold the writer past its deadline; before the deadline the
// write waits for room.
TEST(StreamedChild, AWriteIntoAFullPipeEndsAtItsDeadline) {
  auto child = sh("exec sleep 600");
  ASSERT_TRUE(child);
  sync::ManualClock clock;
  const auto deadline = clock.now() + 5s;
  std::expected<void, WriteError> written;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    written = child->write_until(std::string(1 << 20, 'x'), clock, deadline);
    done = true;
  });
  clock.advance(4s);
  std::this_thread::sleep_for(300ms);  // three of the write's looks at the clock
  EXPECT_FALSE(done) << "before its deadline the write waits";
  clock.advance(1s);
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), WriteError(WriteFailure::TimedOut, "timed out"));
  child->kill();
}

TEST(StreamedChild, ReadAndExitWaitsFollowTheClockAndTheToken) {
  auto child = sh("read -r never");
  ASSERT_TRUE(child);
  sync::ManualClock clock;
  LineRead timed;
  std::thread reader([&] { timed = child->read_line(clock, clock.now() + 5s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(4s);
  EXPECT_EQ(clock.waiters(), 1u) << "four of five seconds: still waiting";
  clock.advance(1s);
  reader.join();
  EXPECT_EQ(timed.kind, LineRead::Kind::TimedOut);

  sync::CancelToken token;
  LineRead cancelled;
  std::thread canceller([&] { cancelled = child->read_line(clock, clock.now() + 1h, &token); });
  ASSERT_TRUE(clock.await_waiters(1));
  token.cancel();
  canceller.join();
  EXPECT_EQ(cancelled.kind, LineRead::Kind::Cancelled);

  std::optional<ExitStatus> exit = ExitStatus{};
  std::thread waiter([&] { exit = child->wait_until(clock, clock.now() + 3s); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(3s);
  waiter.join();
  EXPECT_FALSE(exit) << "still running";
  EXPECT_EQ(child->kill().text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(child->kill().text(), "signal: 9 (SIGKILL)") << "a child that has ended is not signalled again";
}

TEST(StreamedChild, AProgramThatCannotStartIsAnError) {
  auto child = StreamedChild::start("/nonexistent/program", {"program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

}  // namespace
}  // namespace brisel_core::process
