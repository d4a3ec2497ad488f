// The stop of start-up's owner for a scope (startup/setup.h).
#pragma once

namespace app_lib::setup {

// The stop's owner for a scope (a test's): inside it start-up has not been stopped, and at its end
// the stop is as it was before it.
class StopScope {
 public:
  StopScope();
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  bool before_;
};

}  // namespace app_lib::setup
