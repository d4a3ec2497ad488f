// The shared clock's timers on the application's run time: a timer fires on the run time's timer
// thread and its task runs on the task pool, like every other timer of the program.
#pragma once

#include <memory>
#include <utility>

#include "shell/runtime.h"
#include "sync/clock.h"

namespace app_lib::shell {

// Timers over `runtime`, which must outlive the service. A task is short work (the task pool's
// rule); a task that waits hands itself to `spawn_blocking`. The run time's end cancels the timers
// still waiting and lets go of their tasks.
std::shared_ptr<brisel_core::sync::TimerService> runtime_timer_service(Runtime& runtime);

// The process-wide clock's timers on a run time, for as long as this is held. Handing it back
// returns later timers to the service installed before it (or to the clock's own thread); the
// timers it already took stay on its run time, whose end cancels them.
class [[nodiscard]] InstalledTimers {
 public:
  explicit InstalledTimers(std::shared_ptr<brisel_core::sync::TimerService> service) : service_(std::move(service)) {}
  ~InstalledTimers();
  InstalledTimers(const InstalledTimers&) = delete;
  InstalledTimers& operator=(const InstalledTimers&) = delete;

 private:
  std::shared_ptr<brisel_core::sync::TimerService> service_;
};

// Makes the process-wide clock's timers run on `runtime` until the answer is let go, which must
// come before the run time's own end. The program holds it for its whole run; a test's app for the
// test.
InstalledTimers install_runtime_timers(Runtime& runtime);

}  // namespace app_lib::shell
