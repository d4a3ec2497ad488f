// Runs a piece of a test in a child process and gives back the text it answers, so that an abort
// or a signal inside a native library shows as a failed case instead of ending the test program.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/child_outcome.h"

namespace app_lib::test_support {

// What `work` answers in the child; a child that did not exit normally answers how it ended
// ("signal: 11", "exit status: 255").
inline std::string answer_in_child(const std::function<std::string()>& work) {
  const auto outcome = brisel_core::test_support::run_in_child(work, std::chrono::minutes(10));
  return outcome.ended_normally ? outcome.answer : outcome.how;
}

}  // namespace app_lib::test_support
