// The shared clock's timers on the application's run time: a timer fires on the run time's timer
// thread and its task runs on the task pool, like every other timer of the program.
#pragma once

#include <memory>

#include "shell/runtime.h"
#include "sync/clock.h"

namespace app_lib::shell {

// Timers over `runtime`, which must outlive every timer scheduled through them. A task is short
// work (the task pool's rule); a task that waits hands itself to `spawn_blocking`.
std::shared_ptr<brisel_core::sync::TimerService> runtime_timer_service(Runtime& runtime);

// Makes the process-wide clock's timers run on `runtime` from now on.
void install_runtime_timers(Runtime& runtime);

}  // namespace app_lib::shell
