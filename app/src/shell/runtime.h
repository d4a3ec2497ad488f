// The asynchronous run time shared by every area of the application.
//
// Thread contract (every module follows it):
// - The main thread runs the desktop's event loop: window and run events, the synchronous
//   commands, the set-up hook and the exit clean-up. Never wait there for work queued on a pool.
// - `spawn` is for short work that never waits: no disk, no network, no child process, no sleep,
//   no lock held for long. It runs on a fixed pool of one thread per core.
// - `spawn_blocking` is for everything that may wait, for however long: files, child processes,
//   the network, a foreground wait, a drain. Its pool starts a thread whenever no idle one is
//   free (up to `kMaxBlockingThreads`) and lets idle threads go after a while, so long or waiting
//   work never starves other work. Asynchronous commands run here.
// - `after` fires on a timer thread of its own and runs its task on the task pool; a timer whose
//   task waits hands that work to `spawn_blocking`. A timer never outlives its run time: the end
//   cancels it.
// - `block_on` runs its function on the calling thread and returns the result: waiting on it never
//   needs a free pool thread, so set-up, exit and nested waits can neither starve nor deadlock.
// - A `Strand` runs the work posted to it one item at a time, in the order posted: for a series
//   of requests whose order matters (one plugin's calls, the pages' request intake). Strands run
//   on a pool of their own, apart from the blocking pool, so that however many commands wait
//   there, a strand's next item never waits behind them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace app_lib::shell {

using Task = std::move_only_function<void()>;

class Strand;

class Runtime {
 public:
  // The most threads the blocking pool starts; past it, work waits for a thread to come free.
  static constexpr std::size_t kMaxBlockingThreads = 512;
  // The most threads the strands' pool starts. A strand holds at most one thread at a time and
  // there are few strands (one per plugin, the intake, a few areas), so this is never reached in
  // practice; it bounds a fault, not the work.
  static constexpr std::size_t kMaxStrandThreads = 64;

  // Zero task threads picks one per core (at least four).
  explicit Runtime(unsigned task_threads = 0, std::chrono::steady_clock::duration blocking_idle = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts short work that never waits; nothing waits for it. Work that throws is logged and dropped.
  void spawn(Task task);

  // Starts work that may wait for long; nothing waits for it. Work that throws is logged and dropped.
  void spawn_blocking(Task work);

  // A timer of `after`; dropping it does not stop the timer.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Stops the timer if it has not fired yet, and lets go of its task; true when the task will
    // now never run. A task already handed to the task pool runs all the same.
    virtual bool cancel() = 0;
  };

  // Runs `task` on the task pool once `delay` has passed; nothing waits for it. The run time's
  // end cancels every timer still waiting; a timer asked for after it never runs.
  std::shared_ptr<Timer> after(std::chrono::steady_clock::duration delay, Task task);

  // Runs `fn` here, on the calling thread, and returns its result.
  template <typename F>
  auto block_on(F&& fn) -> std::invoke_result_t<F> {
    return std::forward<F>(fn)();
  }

  // A new serial queue over the blocking pool.
  std::shared_ptr<Strand> make_strand();

  // Threads the blocking pool holds now, busy or idle.
  std::size_t blocking_threads() const;
  // Threads the strands' pool holds now, busy or idle.
  std::size_t strand_threads() const;

  // Stops accepting work, cancels the timers still waiting (letting go of their tasks), drops work
  // not yet started, and waits for running work.
  void shutdown();

 private:
  friend class Strand;
  // Starts the drain of a strand on the strands' pool.
  void spawn_strand(Task drain);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Work posted here runs one item at a time, in the order posted, on the strands' pool.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  explicit Strand(Runtime& runtime) : runtime_(runtime) {}
  void post(Task work);

 private:
  void drain();

  Runtime& runtime_;
  std::mutex mutex_;
  std::deque<Task> queue_;
  bool running_ = false;
};

}  // namespace app_lib::shell
