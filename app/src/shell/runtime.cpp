#include "shell/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "log/log.h"

namespace app_lib::shell {
namespace {

constexpr auto kTarget = "app_lib::shell::runtime";

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, "A background task failed: {}", e.what());
  } catch (...) {
    brisel_core::log::error(kTarget, "A background task failed with an unknown error");
  }
}

}  // namespace

struct Runtime::Impl {
  Impl(unsigned tasks, unsigned blocking) : task_pool(tasks), blocking_pool(blocking) {}
  boost::asio::thread_pool task_pool;
  boost::asio::thread_pool blocking_pool;
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads) {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  if (task_threads == 0) task_threads = std::max(4u, cores);
  // Blocking work waits on disks, children and the network rather than the processor.
  if (blocking_threads == 0) blocking_threads = 32;
  impl_ = std::make_unique<Impl>(task_threads, blocking_threads);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->task_pool, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> work) {
  boost::asio::post(impl_->blocking_pool, [work = std::move(work)] { run_guarded(work); });
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->task_pool.get_executor(), delay);
  // The handler keeps the timer alive until it fires.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) run_guarded(task);
  });
}

void Runtime::shutdown() {
  if (!impl_) return;
  impl_->task_pool.stop();
  impl_->blocking_pool.stop();
  impl_->task_pool.join();
  impl_->blocking_pool.join();
}

}  // namespace app_lib::shell
