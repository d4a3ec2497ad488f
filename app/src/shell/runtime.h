// The asynchronous run time shared by every subsystem: a pool for tasks, a pool for blocking work
// and timers. Work items are plain callables; a task that must wait simply blocks its thread, so
// long waits belong on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace app_lib::shell {

class Runtime {
 public:
  // Zero picks a size from the number of processors.
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; nothing waits for it. A task that throws is logged and dropped.
  void spawn(std::function<void()> task);

  // Starts work that may block for long (files, child processes, network, waits).
  void spawn_blocking(std::function<void()> work);

  // Runs `task` on the task pool once `delay` has passed; nothing waits for it.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Runs `fn` on the blocking pool and waits for its result on the calling thread.
  template <typename F>
  auto block_on(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = job->get_future();
    spawn_blocking([job] { (*job)(); });
    return result.get();
  }

  // Stops accepting work and joins every thread; pending timers are dropped.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::shell
