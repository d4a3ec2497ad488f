#include "shell/runtime_timers.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace app_lib::shell {
namespace {

using brisel_core::sync::Duration;

// One scheduled task and where it stands. The run time's own cancel lets go of the task at once;
// this adds what the clock's timers promise: a cancel that comes while the task runs waits for it.
class RuntimeTimer final : public brisel_core::sync::Timer {
 public:
  explicit RuntimeTimer(std::function<void()> task) : task_(std::move(task)) {}

  void set_handle(std::shared_ptr<Runtime::Timer> handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
  }

  void fire() {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (stage_ != Stage::Pending) return;
      stage_ = Stage::Running;
      runner_ = std::this_thread::get_id();
      task = std::move(task_);
    }
    struct Finished {
      RuntimeTimer& timer;
      ~Finished() {
        {
          std::lock_guard lock(timer.mutex_);
          timer.stage_ = Stage::Done;
        }
        timer.changed_.notify_all();
      }
    } finished{*this};
    task();
  }

  // The run time let go of the timer unfired (cancelled at its end): the task never runs, and
  // what it holds is let go now.
  void drop() {
    std::function<void()> task;
    std::shared_ptr<Runtime::Timer> handle;
    {
      std::lock_guard lock(mutex_);
      if (stage_ != Stage::Pending) return;
      stage_ = Stage::Cancelled;
      task = std::move(task_);
      handle = std::move(handle_);
    }
  }

  bool cancel() override {
    std::shared_ptr<Runtime::Timer> handle;
    {
      std::unique_lock lock(mutex_);
      if (stage_ == Stage::Running && runner_ != std::this_thread::get_id()) {
        changed_.wait(lock, [&] { return stage_ == Stage::Done; });
      }
      if (stage_ != Stage::Pending) return false;
      stage_ = Stage::Cancelled;
      task_ = nullptr;
      handle = std::move(handle_);
    }
    if (handle) handle->cancel();
    return true;
  }

 private:
  enum class Stage { Pending, Running, Done, Cancelled };
  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::Pending;
  std::thread::id runner_;
  std::function<void()> task_;
  std::shared_ptr<Runtime::Timer> handle_;
};

// The run time's task for one timer. A task the run time lets go of unrun drops the timer with it.
class Firing {
 public:
  explicit Firing(std::shared_ptr<RuntimeTimer> timer) : timer_(std::move(timer)) {}
  Firing(Firing&&) noexcept = default;
  Firing& operator=(Firing&&) = delete;
  ~Firing() {
    if (timer_) timer_->drop();
  }
  void operator()() { std::exchange(timer_, nullptr)->fire(); }

 private:
  std::shared_ptr<RuntimeTimer> timer_;
};

class RuntimeTimerService final : public brisel_core::sync::TimerService {
 public:
  explicit RuntimeTimerService(Runtime& runtime) : runtime_(runtime) {}

  std::shared_ptr<brisel_core::sync::Timer> after(Duration delay, std::function<void()> task) override {
    auto timer = std::make_shared<RuntimeTimer>(std::move(task));
    timer->set_handle(runtime_.after(delay, Firing(timer)));
    return timer;
  }

 private:
  Runtime& runtime_;
};

}  // namespace

std::shared_ptr<brisel_core::sync::TimerService> runtime_timer_service(Runtime& runtime) {
  return std::make_shared<RuntimeTimerService>(runtime);
}

namespace {
// The services installed on the shared clock and not yet handed back, the latest last: the clock's
// timers run on the latest, and on the one before once that is handed back.
struct Installed {
  std::mutex mutex;
  std::vector<std::shared_ptr<brisel_core::sync::TimerService>> services;
};
Installed& installed() {
  static Installed kept;
  return kept;
}
}  // namespace

InstalledTimers install_runtime_timers(Runtime& runtime) {
  auto service = runtime_timer_service(runtime);
  auto& all = installed();
  std::lock_guard lock(all.mutex);
  all.services.push_back(service);
  brisel_core::sync::system_clock()->set_timer_service(service);
  return InstalledTimers(std::move(service));
}

InstalledTimers::~InstalledTimers() {
  auto& all = installed();
  std::lock_guard lock(all.mutex);
  std::erase(all.services, service_);
  brisel_core::sync::system_clock()->set_timer_service(all.services.empty() ? nullptr : all.services.back());
}

}  // namespace app_lib::shell
