#include "shell/runtime_timers.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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

class RuntimeTimerService final : public brisel_core::sync::TimerService {
 public:
  explicit RuntimeTimerService(Runtime& runtime) : runtime_(runtime) {}

  std::shared_ptr<brisel_core::sync::Timer> after(Duration delay, std::function<void()> task) override {
    auto timer = std::make_shared<RuntimeTimer>(std::move(task));
    timer->set_handle(runtime_.after(delay, [timer] { timer->fire(); }));
    return timer;
  }

 private:
  Runtime& runtime_;
};

}  // namespace

std::shared_ptr<brisel_core::sync::TimerService> runtime_timer_service(Runtime& runtime) {
  return std::make_shared<RuntimeTimerService>(runtime);
}

void install_runtime_timers(Runtime& runtime) { brisel_core::sync::system_clock()->set_timer_service(runtime_timer_service(runtime)); }

}  // namespace app_lib::shell
