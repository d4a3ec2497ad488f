// The one thread of a test program on which the toolkit runs. GTK and WebKit keep the first thread
// that uses them as their main thread for the rest of the process (WebKit aborts when a later web
// view is made on another), so every desktop a test builds, a bare GTK main loop or a desktop
// shell, runs its main loop here, one desktop after another; a case that works with the toolkit
// itself (its windows, its loop) does that work here too, with run. In the GUI test program the
// calls that start the toolkit or run its loop fail the case that makes them on any other thread.
//
//   auto done = ToolkitThread::get().post([] { gtk_init_check(nullptr, nullptr); gtk_main(); });
//   ...                    // the loop runs; work reaches it through g_idle_add
//   done.wait();           // after gtk_main_quit
//
//   ToolkitThread::get().run([&] { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); ... });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace app_lib::test_support {

class ToolkitThread {
 public:
  // Made at first use and never ended: a job that hangs at the program's end must not hold it.
  static ToolkitThread& get() {
    static ToolkitThread* thread = new ToolkitThread;
    return *thread;
  }

  // Runs `job` there once the jobs posted before it have returned; the future is ready when it has.
  std::future<void> post(std::function<void()> job) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    auto done = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return done;
  }

  // Runs `job` there as post does and waits for it to return (its checks count for the case).
  void run(std::function<void()> job) { post(std::move(job)).get(); }

  std::thread::id id() const { return id_; }
  bool here() const { return std::this_thread::get_id() == id_; }

 private:
  ToolkitThread() : thread_([this] { loop(); }), id_(thread_.get_id()) { thread_.detach(); }

  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace app_lib::test_support
