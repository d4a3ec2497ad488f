// The awaited save's owner for a scope (audio/recording/save_wait.h).
#pragma once

#include <memory>

namespace app_lib::audio::save_wait {

// For a scope (a test's): while it lives no save is awaited but those the scope's own stops
// await, and at its end the awaited save from before it is back. A wait on a manual clock that
// never moves would otherwise hold removals back for the rest of the process.
class AwaitedScope {
 public:
  AwaitedScope();
  ~AwaitedScope();
  AwaitedScope(const AwaitedScope&) = delete;
  AwaitedScope& operator=(const AwaitedScope&) = delete;

  struct Saved;

 private:
  std::unique_ptr<Saved> before_;
};

}  // namespace app_lib::audio::save_wait
