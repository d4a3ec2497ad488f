#include "shell/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace app_lib::shell {
namespace {

constexpr auto kRuntimeTarget = "app_lib::shell::runtime";

void run_guarded(Task& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    brisel_core::log::error(kRuntimeTarget, "A background task failed: {}", e.what());
  } catch (...) {
    brisel_core::log::error(kRuntimeTarget, "A background task failed with an unknown error");
  }
}

// Threads that come and go with the work: one is started whenever work arrives and no idle
// thread is free to take it, up to a ceiling; a thread idle for `idle_limit` ends.
//
// Idle threads wait each on their own signal, and work wakes the one that went idle last. Waking
// them in turn would keep every thread of a burst alive for as long as any work trickles in (none
// would ever be idle for its limit), and each request would go to the thread that has been asleep
// longest, on a core gone cold.
class ElasticPool {
 public:
  ElasticPool(std::string_view name, std::size_t ceiling, std::chrono::steady_clock::duration idle_limit)
      : name_(name), ceiling_(ceiling), idle_limit_(idle_limit) {}

  void post(Task work) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    if (!idle_.empty()) {
      // Held here as well: once the lock is let go the thread may run, go idle for its limit
      // and end before it is told.
      std::shared_ptr<Waiter> waiter = std::move(idle_.back());
      idle_.pop_back();
      waiter->woken = true;
      // Woken after the lock is let go, so that the thread does not wake only to wait for it.
      lock.unlock();
      waiter->wake.notify_one();
      return;
    }
    if (threads_ < ceiling_) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
      if (threads_ == ceiling_) {
        brisel_core::log::warn(kRuntimeTarget, "The {} pool reached its {} threads; further work waits for one to come free", name_, ceiling_);
      }
    }
    // Otherwise every thread is busy, and the first to finish takes the work.
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  // Takes no more work and drops what has not started.
  void stop() {
    std::deque<Task> dropped;
    std::vector<std::shared_ptr<Waiter>> idle;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      idle.swap(idle_);
      for (const auto& waiter : idle) waiter->woken = true;
    }
    for (const auto& waiter : idle) waiter->wake.notify_one();
  }

  // Waits for the work that runs.
  void join() {
    std::unique_lock lock(mutex_);
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  // An idle thread's own signal.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };

  void worker() {
    const auto self = std::make_shared<Waiter>();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        self->woken = false;
        idle_.push_back(self);
        if (!self->wake.wait_for(lock, idle_limit_, [&] { return self->woken; })) {
          // Idle for its limit: no one took it off the idle list, so it does so itself.
          std::erase(idle_, self);
          break;
        }
      }
      if (stopping_) break;
      // Woken for work that a thread finishing its own has taken: idle again.
      if (queue_.empty()) continue;
      Task work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(work);
      work = nullptr;  // its captures are released outside the lock
      lock.lock();
    }
    if (--threads_ == 0) gone_.notify_all();
  }

  const std::string_view name_;
  const std::size_t ceiling_;
  const std::chrono::steady_clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::deque<Task> queue_;
  // Idle threads, the one that went idle last at the back.
  std::vector<std::shared_ptr<Waiter>> idle_;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

// An asio timer is not safe to touch from two threads: its cancel runs on the timer thread, and
// the flag settles which of the cancel and the firing came first. The task is held here, not in
// the handler, so that a cancel lets go of it at once.
class AsioTimer final : public Runtime::Timer {
 public:
  AsioTimer(boost::asio::io_context& context, std::chrono::steady_clock::duration delay, Task task)
      : timer(context, delay), task_(std::move(task)) {}
  bool cancel() override {
    Task dropped;
    if (!settle(dropped)) return false;
    boost::asio::post(timer.get_executor(), [self = self_.lock()] {
      if (self) self->timer.cancel();
    });
    return true;  // the task is let go here, outside the lock
  }
  // The task, when the time came before any cancel; null otherwise.
  Task take() {
    Task task;
    settle(task);
    return task;
  }
  boost::asio::steady_timer timer;
  std::weak_ptr<AsioTimer> self_;

 private:
  // Moves the task out once, to the first that comes; false for every later one.
  bool settle(Task& out) {
    if (done_.exchange(true)) return false;
    std::lock_guard lock(mutex_);
    out = std::move(task_);
    return true;
  }
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  Task task_;
};

}  // namespace

struct Runtime::Impl {
  Impl(unsigned tasks, std::chrono::steady_clock::duration idle)
      : task_pool(tasks),
        blocking("blocking", kMaxBlockingThreads, idle),
        strands("strand", kMaxStrandThreads, idle),
        timer_guard(timers.get_executor()), timer_thread([this] {
          pthread_setname_np(pthread_self(), "brisel-timers");
          timers.run();
        }) {}

  boost::asio::thread_pool task_pool;
  ElasticPool blocking;
  ElasticPool strands;
  boost::asio::io_context timers;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> timer_guard;
  std::thread timer_thread;
  bool stopped = false;
  // Timers that have neither fired nor been cancelled, which the end of the run time cancels.
  std::mutex pending_mutex;
  std::unordered_map<AsioTimer*, std::weak_ptr<AsioTimer>> pending;
  bool closed = false;
};

Runtime::Runtime(unsigned task_threads, std::chrono::steady_clock::duration blocking_idle) {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  if (task_threads == 0) task_threads = std::max(4u, cores);
  impl_ = std::make_unique<Impl>(task_threads, blocking_idle);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  boost::asio::post(impl_->task_pool, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::spawn_blocking(Task work) { impl_->blocking.post(std::move(work)); }

void Runtime::spawn_strand(Task drain) { impl_->strands.post(std::move(drain)); }

std::shared_ptr<Runtime::Timer> Runtime::after(std::chrono::steady_clock::duration delay, Task task) {
  auto timer = std::make_shared<AsioTimer>(impl_->timers, delay, std::move(task));
  timer->self_ = timer;
  bool closed = false;
  {
    std::lock_guard lock(impl_->pending_mutex);
    closed = impl_->closed;
    if (!closed) impl_->pending.emplace(timer.get(), timer);
  }
  if (closed) {
    // Ended: the task never runs, and what it holds is let go now.
    timer->cancel();
    return timer;
  }
  // The handler keeps the timer alive until it fires or is cancelled; the task itself goes to the
  // task pool so that one slow task never holds up the other timers.
  timer->timer.async_wait([this, timer](const boost::system::error_code& ec) {
    {
      std::lock_guard lock(impl_->pending_mutex);
      impl_->pending.erase(timer.get());
    }
    if (ec) return;
    if (Task task = timer->take()) spawn(std::move(task));
  });
  return timer;
}

std::shared_ptr<Strand> Runtime::make_strand() { return std::make_shared<Strand>(*this); }

std::size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }

std::size_t Runtime::strand_threads() const { return impl_->strands.threads(); }

void Runtime::shutdown() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Every timer still waiting is cancelled, and lets go of its task now: what a task holds (an
  // application's parts) may be gone once the run time has ended.
  std::unordered_map<AsioTimer*, std::weak_ptr<AsioTimer>> pending;
  {
    std::lock_guard lock(impl_->pending_mutex);
    impl_->closed = true;
    pending.swap(impl_->pending);
  }
  for (auto& [raw, weak] : pending) {
    if (auto timer = weak.lock()) timer->cancel();
  }
  impl_->timer_guard.reset();
  impl_->timers.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  impl_->task_pool.stop();
  impl_->task_pool.join();
  // Both pools stop taking work before either is waited for, so that running work of one that
  // hands work to the other finds it refused rather than queued for ever.
  impl_->blocking.stop();
  impl_->strands.stop();
  impl_->blocking.join();
  impl_->strands.join();
}

void Strand::post(Task work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (running_) return;
  running_ = true;
  runtime_.spawn_strand([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
  for (;;) {
    Task work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(work);
  }
}

}  // namespace app_lib::shell
