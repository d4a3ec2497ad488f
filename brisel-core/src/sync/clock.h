// The one clock of the program: the time now, waits that a cancel ends early, and timers.
//
// Every timer, deadline and back-off that a test must control takes a `Clock` (as a constructor
// parameter or a seam, defaulting to `system_clock()`). Tests hand in a `ManualClock`, whose
// `advance` moves its time and wakes every wait and timer it passes, so no test sleeps for a
// timer's real length.
//
// Timers: the core cannot reach the application's run time, so a clock's timers run on a
// `TimerService`. The real clock starts a small timer thread of its own until the application
// installs one over its run time (`set_timer_service`); a manual clock runs its due timers on the
// thread that calls `advance`, in the order they fall due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/cancel_token.h"

namespace brisel_core::sync {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A timer that has been scheduled. Dropping the handle does not cancel it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer if it has not fired yet; true when it will now never fire. When the task is
  // running, waits for it to end, unless the caller is that task: once this returns, the task
  // does not run, so it may use what the caller is about to let go of.
  virtual bool cancel() = 0;
};

// Runs tasks after a delay. The application implements this over its run time.
class TimerService {
 public:
  virtual ~TimerService() = default;
  // Runs `task` once, `delay` from now, on a thread of the service's choosing.
  virtual std::shared_ptr<Timer> after(Duration delay, std::function<void()> task) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for spans and deadlines.
  virtual SteadyTime now() const = 0;
  // Calendar time, for what is stored or shown.
  virtual WallTime wall_now() const = 0;
  // Time since the computer started, counting the time it spent suspended. Unlike `now`, which
  // stops while the computer sleeps, this measures how much time truly passed within one boot.
  virtual Duration since_boot() const = 0;
  // The identity of this boot of the computer; a new one after every restart (empty when the
  // system does not say). `since_boot` readings compare only under the same identity.
  virtual std::string boot_id() const = 0;

  // Waits until `deadline`. True when the time came; false when `cancel` ended the wait first
  // (a token cancelled before the call returns false at once).
  virtual bool sleep_until(SteadyTime deadline, const CancelToken* cancel = nullptr) = 0;
  bool sleep_for(Duration span, const CancelToken* cancel = nullptr) { return sleep_until(now() + span, cancel); }

  // Waits on `cv` (whose mutex `lock` holds) until `pred` holds or this clock reaches `deadline`;
  // answers `pred()`. Notify `cv` as usual when what `pred` reads changes.
  template <typename Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline, Pred pred);
  template <typename Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration span, Pred pred) {
    return wait_until(lock, cv, now() + span, std::move(pred));
  }

  // Waits for something that cannot notify a condition variable (a future, a child process)
  // until it is there or this clock reaches `deadline`. `ready_within(d)` waits for it in real
  // time for at most `d` and says whether it is there.
  bool wait_until_ready(SteadyTime deadline, const std::function<bool(Duration)>& ready_within);
  bool wait_for_ready(Duration span, const std::function<bool(Duration)>& ready_within) {
    return wait_until_ready(now() + span, ready_within);
  }

  // Runs `task` once, `delay` of this clock's time from now.
  virtual std::shared_ptr<Timer> after(Duration delay, std::function<void()> task) = 0;

 protected:
  // A registration that lets `advance` of a manual clock wake a waiter whose wait ends at
  // `deadline`; null on the real clock, whose waits run on the system's own timed waits.
  class Watch;
  virtual std::shared_ptr<Watch> watch(SteadyTime deadline, std::function<void()> wake) = 0;
};

// The system's clocks; timers on the installed service.
class RealClock final : public Clock {
 public:
  explicit RealClock(std::shared_ptr<TimerService> timers = nullptr);
  ~RealClock() override;

  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Duration since_boot() const override;
  std::string boot_id() const override;
  bool sleep_until(SteadyTime deadline, const CancelToken* cancel = nullptr) override;
  std::shared_ptr<Timer> after(Duration delay, std::function<void()> task) override;

  // Replaces the service later timers run on (null: the clock's own thread again); timers already
  // scheduled stay where they are and still fire.
  void set_timer_service(std::shared_ptr<TimerService> timers);

 protected:
  std::shared_ptr<Watch> watch(SteadyTime, std::function<void()>) override { return nullptr; }

 private:
  class OwnTimers;
  std::shared_ptr<TimerService> service();
  mutable std::mutex mutex_;
  std::shared_ptr<TimerService> installed_;
  // The clock's own timer thread, started at the first timer while no service is installed.
  std::shared_ptr<OwnTimers> own_;
  // Own timer threads that a service replaced: each fires the timers it still holds, then ends.
  std::vector<std::shared_ptr<OwnTimers>> replaced_;
};

// A clock that moves only when told: for tests. Starts at an arbitrary steady time and at
// `wall_start` (2026-01-01T00:00:00Z unless given), an hour after boot "manual-boot-1".
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = default_wall_start());
  ~ManualClock() override;

  static WallTime default_wall_start();

  SteadyTime now() const override;
  WallTime wall_now() const override;
  Duration since_boot() const override;
  std::string boot_id() const override;
  bool sleep_until(SteadyTime deadline, const CancelToken* cancel = nullptr) override;
  std::shared_ptr<Timer> after(Duration delay, std::function<void()> task) override;

  // Moves time forward by `span`, running each timer that falls due on the way at its own time
  // (so a timer that schedules another within the span runs that one too) and waking every wait
  // whose deadline has passed.
  void advance(Duration span);
  // Moves calendar time only (a change of the system clock); steady time stays.
  void set_wall(WallTime wall);
  // The computer sleeps for `span`: calendar time and the time since boot move, steady time
  // stays, so no timer or wait falls due on the way.
  void suspend(Duration span);
  // The computer starts again as boot `id`, `since_boot` after its start; calendar time stays.
  void reboot(std::string id, Duration since_boot = std::chrono::minutes(1));

  // Waits, in real time up to `limit`, until at least `count` threads are inside a wait or sleep
  // of this clock whose time is still ahead; true when they are. Lets a test advance only once its
  // subject waits. A wait that an advance has passed no longer counts, so after `advance` this
  // returns only once the subject waits again.
  bool await_waiters(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t waiters() const;
  // Waits begun on this clock so far, counting every sleep and condition wait once. For a subject
  // woken by something other than time: read this, wake it, then await one more.
  std::uint64_t waits_begun() const;
  bool await_waits_begun(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The earliest time a current wait ends at; none while nothing waits for a time ahead.
  std::optional<SteadyTime> next_deadline() const;

  // Timers scheduled and not yet fired or cancelled.
  std::size_t pending_timers() const;
  // Every manual clock of the process lets go of its timers not yet fired, unrun: at the end of a
  // test case, whose clocks nothing advances any more. Such a timer's task often holds the owner
  // of the clock it waits on (a chain of steps that keeps its clock), a cycle that would keep both
  // for the rest of the process; a real clock's timer fires in time and lets go.
  static void let_go_of_pending_timers();
  // Waits, in real time up to `limit`, until at least `count` timers are scheduled.
  bool await_timers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 protected:
  std::shared_ptr<Watch> watch(SteadyTime deadline, std::function<void()> wake) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide real clock. Areas default to it when no clock is given.
std::shared_ptr<RealClock> system_clock();

// ---- implementation of the template wait ----

class Clock::Watch {
 public:
  Watch(SteadyTime deadline, std::function<void()> wake) : deadline_(deadline), wake_(std::move(wake)) {}
  SteadyTime deadline() const { return deadline_; }
  // Runs the wake unless the watch has ended; never after `end` returns.
  void fire() {
    std::lock_guard guard(mutex_);
    if (alive_.load()) wake_();
  }
  void end() {
    std::lock_guard guard(mutex_);
    alive_.store(false);
  }
  // Lock-free, so a clock may ask while a wake runs.
  bool alive() const { return alive_.load(); }

 private:
  const SteadyTime deadline_;
  std::mutex mutex_;
  std::atomic<bool> alive_{true};
  std::function<void()> wake_;
};

template <typename Pred>
bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline, Pred pred) {
  std::mutex* m = lock.mutex();
  // The wake takes the waiter's mutex before it notifies, so a waiter that has looked at the time
  // but not yet started waiting cannot miss it.
  auto w = watch(deadline, [m, &cv] {
    { std::lock_guard<std::mutex> g(*m); }
    cv.notify_all();
  });
  if (!w) return cv.wait_until(lock, deadline, pred);
  bool result = false;
  while (true) {
    if (pred()) {
      result = true;
      break;
    }
    if (now() >= deadline) break;
    cv.wait(lock);
  }
  // Ending the watch takes its own mutex, which a running wake holds while it takes ours: end it
  // with ours released.
  lock.unlock();
  w->end();
  lock.lock();
  return result || pred();
}

}  // namespace brisel_core::sync
