// Fails the case that leaves the process changed for the cases after it: an enrolled process-wide
// value (brisel_core::process_state: run without the lock, the cloud client version, the log's
// filter) or an environment variable the tests point elsewhere. The case is named with what it
// changed, and the value is put back so that the next case starts as this one did. Linked into
// every test program, which installs it before its first case. At each case's end, too, the
// timers the case left on its manual clocks are let go of.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/fresh_process.h"
#include "sync/clock.h"
#include "sync/process_state.h"

namespace brisel_core::test_support {
namespace {

// The environment the tests point elsewhere (a private configuration folder, a pinned time zone,
// a scratch home); each case that does sets it back at its end.
bool enrol_environment(const char* variable) {
  return process_state::enrol({
      .name = std::string("the environment's ") + variable,
      .read = [variable] {
        const char* v = std::getenv(variable);
        return v ? "\"" + std::string(v) + "\"" : std::string("(unset)");
      },
      .save = [variable] {
        const char* v = std::getenv(variable);
        return [variable, was = v ? std::optional<std::string>(v) : std::nullopt] {
          if (was) {
            ::setenv(variable, was->c_str(), 1);
          } else {
            ::unsetenv(variable);
          }
          ::tzset();
        };
      },
  });
}

class CaseListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { saved_.emplace(); }

  // Runs before the result is printed (end events reach the listeners in reverse order), so the
  // failure added here is the case's own.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!saved_) return;
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    // A child started for this one case ends with it: what it leaves changed reaches no one.
    const char* fresh = std::getenv(kFreshCaseVariable);
    if (!(fresh && name == fresh)) {
      for (const auto& change : saved_->changes()) {
        ADD_FAILURE() << name << " left " << change.name << " changed: " << change.before << " before it, "
                      << change.now << " after it (put back for the next case)";
      }
      saved_->restore();
    }
    saved_.reset();
    // What a case left scheduled on a manual clock would never run now: let go of, it ends here
    // instead of living on, often in a cycle with its clock.
    sync::ManualClock::let_go_of_pending_timers();
  }

 private:
  std::optional<process_state::Saved> saved_;
};

// Appended once the flags have been read and the result printer chosen (--gtest_brief changes
// it): end events reach the listeners last-appended first, so the failure is this case's before
// any printer tells its result.
class Installer : public ::testing::Environment {
 public:
  void SetUp() override {
    static const bool appended = [] {
      ::testing::UnitTest::GetInstance()->listeners().Append(new CaseListener);
      return true;
    }();
    (void)appended;
  }
};

const bool kInstalled = [] {
  for (const char* variable : {"XDG_CONFIG_HOME", "TZ", "HOME"}) enrol_environment(variable);
  ::testing::AddGlobalTestEnvironment(new Installer);
  return true;
}();

}  // namespace
}  // namespace brisel_core::test_support
