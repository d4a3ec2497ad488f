/*
 * Checks which log messages get through and where they end up. A filter text is parsed into levels
 * for targets, a message that passes goes to the current sink, and a scope replaces filter and
 * sink until it ends. A last word closes the log: inside a scope for that scope, otherwise for the
 * whole process. Sinks here write into local variables by reference, so those must outlive the
 * sink.
 */
#include "log/log.h"
#include "log/scope.h"
#include "support/eventually.h"
#include "support/fresh_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using brisel_core::log::Filter;
using brisel_core::log::Level;

TEST(LogFilter, MostSpecificDirectiveWins) {
  // A directive covers its target and whatever follows it after "::", and the longest match wins.
  // "app_lib::audio::pipeline::vad" matches two and takes error from the longer, while
  // "app_lib::audiox" matches neither and takes info.
  const Filter filter = Filter::parse("info,ort=warn,app_lib::audio=debug,app_lib::audio::pipeline=error");
  const std::vector<std::pair<const char*, Level>> cases = {
      {"brisel", Level::Info},
      {"ort", Level::Warn},
      {"ort::session", Level::Warn},
      {"orta", Level::Info},  // a different target that merely shares letters
      {"app_lib::audio", Level::Debug},
      {"app_lib::audio::devices", Level::Debug},
      {"app_lib::audio::pipeline::vad", Level::Error},
      {"app_lib::audiox", Level::Info},
  };
  for (const auto& [target, level] : cases) EXPECT_EQ(filter.max_level(target), level) << target;
}

TEST(LogFilter, SkipsWhatDoesNotParse) {
  // Spaces and case do not matter, while a missing target, an unknown level and an empty piece are
  // skipped. So "x" gets the default, debug.
  const Filter filter = Filter::parse(" debug , =info, x=loud,,ort = WARN ");
  EXPECT_EQ(filter.max_level("anything"), Level::Debug);
  EXPECT_EQ(filter.max_level("ort"), Level::Warn);
  EXPECT_EQ(filter.max_level("x"), Level::Debug);
  // An empty text still lets errors through; silence has to be asked for with "off".
  EXPECT_EQ(Filter::parse("").max_level("anything"), Level::Error);
  EXPECT_FALSE(Filter::parse("off").enabled(Level::Error, "a"));
}

TEST(LogFilter, SinkSeesOnlyWhatPasses) {
  std::vector<std::string> seen;
  {
    const brisel_core::log::Scope scope("warn,chatty=debug", [&](Level, std::string_view target, std::string_view message) {
      seen.push_back(std::string(target) + ": " + std::string(message));
    });
    brisel_core::log::info("quiet", "dropped {}", 1);
    brisel_core::log::debug("chatty::inner", "kept {}", 2);
    brisel_core::log::error("quiet", "kept {}", 3);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"chatty::inner: kept 2", "quiet: kept 3"}));
}

TEST(LogScope, OwnsTheFilterTheSinkAndTheLastWordUntilItEnds) {
  using brisel_core::log::Scope;
  std::vector<std::string> outer;
  Scope outer_scope("warn", [&](Level, std::string_view, std::string_view message) { outer.emplace_back(message); });
  std::vector<std::string> inner;
  {
    Scope inner_scope("info", [&](Level, std::string_view, std::string_view message) { inner.emplace_back(message); });
    brisel_core::log::info("a", "in the scope");
    brisel_core::log::write_last(Level::Error, "a", "the scope's last word");
    // Dropped, although an error passes the "info" filter, because the scope's log has ended.
    brisel_core::log::error("a", "after the last word");
  }
  brisel_core::log::info("a", "below the outer filter");
  // Reaches the outer sink: the last word closed the inner scope alone.
  brisel_core::log::warn("a", "the log goes on");
  EXPECT_EQ(inner, (std::vector<std::string>{"in the scope", "the scope's last word"}));
  EXPECT_EQ(outer, (std::vector<std::string>{"the log goes on"}));
}

// The last word ends the log for the rest of the process, so it is given in a process of its own.
TEST(LogLastWord, ZZWaitsForAWriteUnderWayAndEndsTheLog) {
  using namespace std::chrono_literals;
  if (!brisel_core::test_support::in_a_fresh_process()) return;
  brisel_core::log::init("info");
  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  bool first = true;
  brisel_core::log::set_sink([&](Level, std::string_view, std::string_view message) {
    bool hold = false;
    {
      std::lock_guard lock(mutex);
      // The first message to arrive is the one held.
      hold = std::exchange(first, false);
    }
    if (hold) {
      entered.set_value();
      // Waits without the mutex. Otherwise a last word that came too early would block on the
      // mutex, and the check for waiting would pass for the wrong reason.
      EXPECT_TRUE(brisel_core::test_support::eventually([&] { return release.load(); }, 30s, 1ms)) << "the held write was never let go";
    }
    std::lock_guard lock(mutex);
    seen.emplace_back(message);
  });

  // A background write is under way when the last word is given.
  auto background = std::async(std::launch::async, [] { brisel_core::log::info("worker", "under way"); });
  // Makes sure the background write is inside the sink before the last word is given.
  entered.get_future().wait();
  auto last = std::async(std::launch::async, [] { brisel_core::log::write_last(Level::Error, "app_lib", "the reason"); });
  EXPECT_EQ(last.wait_for(50ms), std::future_status::timeout) << "the last word waits for the write under way";
  release.store(true);
  background.get();
  last.get();

  brisel_core::log::error("worker", "too late");
  brisel_core::log::write_last(Level::Error, "app_lib", "a second reason");
  // Detaches the sink before the locals it refers to go out of scope.
  brisel_core::log::set_sink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"under way", "the reason"}));
}

}  // namespace
